#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tessaly::service {

// Counts attempts per key in a sliding window. An attempt is recorded when it starts, in the
// same step as the check, so parallel requests cannot slip past the limit together; one that
// turns out not to count is taken back with `release`. Safe to use from several threads.
class RateLimiter {
public:
    RateLimiter(int maxAttempts, std::int64_t windowMs);

    // Records an attempt for `key` at `now`, unless `key` already has `maxAttempts` attempts
    // younger than the window; false then, and nothing is recorded.
    bool tryAcquire(const std::string& key, std::int64_t now);
    // Takes back one attempt recorded at `at`.
    void release(const std::string& key, std::int64_t at);
    // Forgets every attempt of `key`.
    void reset(const std::string& key);

private:
    void prune(std::deque<std::int64_t>& attempts, std::int64_t now) const;
    void sweep(std::int64_t now);

    const int m_maxAttempts;
    const std::int64_t m_windowMs;
    std::mutex m_mutex;
    std::unordered_map<std::string, std::deque<std::int64_t>> m_attempts;
    std::int64_t m_lastSweep = 0;
};

} // namespace tessaly::service
