#pragma once

#include "service/storage/repository.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tessaly::service {

// Counts attempts per key in a sliding window, in the store's counters so that every instance
// sharing the store counts in the same window. An attempt is recorded when it starts, in the same
// step as the check, so parallel requests cannot slip past the limit together; one that turns out
// not to count is taken back with `release`. Safe to use from several threads.
class RateLimiter {
public:
    // `prefix` keeps the limiter's keys apart from other counters in the store.
    RateLimiter(CounterStore& counters, std::string prefix, int maxAttempts, std::int64_t windowMs);

    // Records an attempt for `key` at `now`, unless `key` already has `maxAttempts` attempts
    // younger than the window; false then, and nothing is recorded.
    bool tryAcquire(const std::string& key, std::int64_t now);
    // Takes back one attempt recorded at `at`.
    void release(const std::string& key, std::int64_t at);

private:
    CounterStore& m_counters;
    const std::string m_prefix;
    const int m_maxAttempts;
    const std::int64_t m_windowMs;
};

namespace counter_text {

// Whole numbers written as a counter record's value: decimal, separated by single spaces.
std::vector<std::int64_t> read(const std::string& value);
std::string write(const std::vector<std::int64_t>& numbers);

} // namespace counter_text

} // namespace tessaly::service
