/*
 * Keeps the times of recent attempts as text in a counter record per key. tryAcquire and release
 * each read, change and write that list inside one update call.
 */
#include "service/domain/rate_limiter.h"

#include <algorithm>
#include <charconv>

namespace tessaly::service {

namespace counter_text {

std::vector<std::int64_t> read(const std::string& value) {
    std::vector<std::int64_t> out;
    const char* at = value.data();
    const char* end = at + value.size();
    while (at < end) {
        std::int64_t number = 0;
        const auto [next, error] = std::from_chars(at, end, number);
        // Also catches numbers too large for 64 bits and a second space in a row.
        if (error != std::errc()) {
            return {}; // not ours: counted as empty rather than trusted
        }
        out.push_back(number);
        at = next < end && *next == ' ' ? next + 1 : next;
        // Something other than a space follows the number, as in "12x".
        if (next == at && next < end) {
            return {};
        }
    }
    return out;
}

std::string write(const std::vector<std::int64_t>& numbers) {
    std::string out;
    for (const auto number : numbers) {
        if (!out.empty()) {
            out += ' ';
        }
        out += std::to_string(number);
    }
    return out;
}

} // namespace counter_text

RateLimiter::RateLimiter(CounterStore& counters, std::string prefix, int maxAttempts, std::int64_t windowMs)
    : m_counters(counters), m_prefix(std::move(prefix)), m_maxAttempts(maxAttempts), m_windowMs(windowMs) {}

bool RateLimiter::tryAcquire(const std::string& key, std::int64_t now) {
    bool acquired = false;
    m_counters.update({m_prefix + key}, now, [&](std::vector<CounterStore::Record>& records) {
        auto attempts = counter_text::read(records[0].value);
        // With a window of 1000 and now at 5000, an attempt at 4000 is dropped and one at 4001
        // still counts.
        std::erase_if(attempts, [&](std::int64_t at) { return at <= now - m_windowMs; });
        if (std::ssize(attempts) >= m_maxAttempts) {
            return;
        }
        attempts.push_back(now);
        acquired = true;
        // The largest time, not the last, because callers' clocks may differ and the list need not
        // be in order.
        records[0] = {counter_text::write(attempts), std::ranges::max(attempts) + m_windowMs};
    });
    return acquired;
}

// `at` has to be the `now` given to tryAcquire. Of several attempts with the same time only one
// goes; if none is left, nothing changes.
void RateLimiter::release(const std::string& key, std::int64_t at) {
    m_counters.update({m_prefix + key}, at, [&](std::vector<CounterStore::Record>& records) {
        auto attempts = counter_text::read(records[0].value);
        const auto it = std::ranges::find(attempts, at);
        if (it == attempts.end()) {
            return;
        }
        attempts.erase(it);
        records[0].value = counter_text::write(attempts);
    });
}

} // namespace tessaly::service
