#pragma once

#include <atomic>
#include <functional>
#include <QtGlobal>

namespace tessaly::test {

// A clock that stands still until a test moves it. Counts how often it was read, so a test
// can wait until a periodic timer has looked at the current time again.
class MockClock {
public:
    explicit MockClock(qint64 nowMs = 0) : m_now(nowMs) {}

    MockClock(const MockClock&) = delete;
    MockClock& operator=(const MockClock&) = delete;

    qint64 now() const {
        ++m_reads;
        return m_now.load();
    }
    void set(qint64 nowMs) { m_now = nowMs; }
    void advance(qint64 ms) { m_now += ms; }
    int reads() const { return m_reads.load(); }

    // For Storage::Dependencies::clock and the like; the clock must outlive the function.
    std::function<qint64()> function() const {
        return [this] { return now(); };
    }

private:
    std::atomic<qint64> m_now;
    mutable std::atomic<int> m_reads{0};
};

} // namespace tessaly::test
