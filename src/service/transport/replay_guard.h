#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <span>
#include <vector>

namespace tessaly::service {

// Remembers the initialisation vectors of the sealed request bodies received lately, so that a
// body sent a second time is noticed: honest clients draw a fresh random vector for every
// message. Memory is bounded: past `capacity` vectors the oldest are forgotten before their
// time, which shortens the window only while a flood lasts. Thread-safe.
class ReplayGuard {
public:
    using Clock = std::chrono::steady_clock;

    ReplayGuard(std::chrono::seconds window, std::size_t capacity);

    // True the first time `iv` is seen within the window (and remembers it); false for a repeat.
    bool firstUse(std::span<const std::uint8_t> iv, Clock::time_point now);

    std::size_t remembered() const;
    // Vectors forgotten before the window had passed, to keep within the capacity.
    std::size_t forgottenEarly() const;

private:
    // The vectors of one stretch of time, sorted once the stretch is over.
    struct Stretch {
        Clock::time_point end;
        std::vector<std::uint64_t> keys;
    };

    void closeCurrent(Clock::time_point now);

    const Clock::duration m_window;
    const Clock::duration m_stretch;
    const std::size_t m_capacity;
    mutable std::mutex m_mutex;
    std::set<std::uint64_t> m_current; // a tree: an attacker who picks vectors cannot make it slow
    Clock::time_point m_currentStart{};
    bool m_started = false;
    std::deque<Stretch> m_closed; // oldest first
    std::size_t m_count = 0;
    std::size_t m_forgottenEarly = 0;
};

} // namespace tessaly::service
