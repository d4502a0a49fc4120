#include "service/domain/rate_limiter.h"

#include <algorithm>

namespace tessaly::service {

RateLimiter::RateLimiter(int maxAttempts, std::int64_t windowMs)
    : m_maxAttempts(maxAttempts), m_windowMs(windowMs) {}

bool RateLimiter::tryAcquire(const std::string& key, std::int64_t now) {
    const std::lock_guard lock(m_mutex);
    sweep(now);
    auto& attempts = m_attempts[key];
    prune(attempts, now);
    if (std::ssize(attempts) >= m_maxAttempts) {
        return false;
    }
    attempts.push_back(now);
    return true;
}

void RateLimiter::release(const std::string& key, std::int64_t at) {
    const std::lock_guard lock(m_mutex);
    const auto found = m_attempts.find(key);
    if (found == m_attempts.end()) {
        return;
    }
    auto& attempts = found->second;
    const auto it = std::find(attempts.begin(), attempts.end(), at);
    if (it != attempts.end()) {
        attempts.erase(it);
    }
    if (attempts.empty()) {
        m_attempts.erase(found);
    }
}

void RateLimiter::reset(const std::string& key) {
    const std::lock_guard lock(m_mutex);
    m_attempts.erase(key);
}

void RateLimiter::prune(std::deque<std::int64_t>& attempts, std::int64_t now) const {
    while (!attempts.empty() && attempts.front() <= now - m_windowMs) {
        attempts.pop_front();
    }
}

// Keys nobody tried for a whole window would otherwise stay in memory for good.
void RateLimiter::sweep(std::int64_t now) {
    if (now - m_lastSweep < m_windowMs) {
        return;
    }
    m_lastSweep = now;
    for (auto it = m_attempts.begin(); it != m_attempts.end();) {
        prune(it->second, now);
        it = it->second.empty() ? m_attempts.erase(it) : std::next(it);
    }
}

} // namespace tessaly::service
