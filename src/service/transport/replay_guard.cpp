#include "service/transport/replay_guard.h"

#include <algorithm>

namespace tessaly::service {

namespace {

constexpr int stretchesPerWindow = 8;

// 64 bits of the vector. Honest vectors are random, so two of them share these bits with a
// chance of about one in 2^64 per pair; a client that picks its vectors can only clash with
// its own, since the others' travel inside TLS.
std::uint64_t keyOf(std::span<const std::uint8_t> iv) {
    std::uint64_t hash = 0xcbf29ce484222325ULL ^ iv.size();
    for (const std::uint8_t byte : iv) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

} // namespace

ReplayGuard::ReplayGuard(std::chrono::seconds window, std::size_t capacity)
    : m_window(window),
      m_stretch(std::max<Clock::duration>(window / stretchesPerWindow, std::chrono::seconds(1))),
      m_capacity(std::max<std::size_t>(capacity, stretchesPerWindow)) {}

bool ReplayGuard::firstUse(std::span<const std::uint8_t> iv, Clock::time_point now) {
    const std::uint64_t key = keyOf(iv);
    const std::lock_guard lock(m_mutex);
    if (!m_started) {
        m_started = true;
        m_currentStart = now;
    }
    if (now - m_currentStart >= m_stretch || m_current.size() >= m_capacity / stretchesPerWindow)
        closeCurrent(now);
    // A stretch is forgotten once its youngest vector is older than the window.
    while (!m_closed.empty() && m_closed.front().end + m_window <= now) {
        m_count -= m_closed.front().keys.size();
        m_closed.pop_front();
    }
    while (m_count >= m_capacity && !m_closed.empty()) {
        m_count -= m_closed.front().keys.size();
        m_forgottenEarly += m_closed.front().keys.size();
        m_closed.pop_front();
    }
    if (m_current.contains(key))
        return false;
    for (const Stretch& stretch : m_closed) {
        if (std::binary_search(stretch.keys.begin(), stretch.keys.end(), key))
            return false;
    }
    m_current.insert(key);
    ++m_count;
    return true;
}

void ReplayGuard::closeCurrent(Clock::time_point now) {
    if (!m_current.empty())
        m_closed.push_back(Stretch{now, std::vector<std::uint64_t>(m_current.begin(), m_current.end())});
    m_current.clear();
    m_currentStart = now;
}

std::size_t ReplayGuard::remembered() const {
    const std::lock_guard lock(m_mutex);
    return m_count;
}

std::size_t ReplayGuard::forgottenEarly() const {
    const std::lock_guard lock(m_mutex);
    return m_forgottenEarly;
}

} // namespace tessaly::service
