/*
 * Decides whether a sign-in may go ahead and records how it ended. Both begin() and finish() work
 * inside update(), which decodes three counter records, lets a lambda change them and writes them
 * back. begin() adds a pending attempt to all three, and finish() takes it away again, leaving a
 * failure behind if the password was wrong. finish() needs the same address and account as
 * begin(), because the record keys are built from them.
 */
#include "service/domain/sign_in_throttle.h"

#include "service/domain/rate_limiter.h"

#include <algorithm>

namespace tessaly::service {

namespace {

// An attempt that began this long ago has ended, whether or not its end was counted (the
// instance that began it may have stopped).
constexpr std::int64_t attemptLimitMs = 5 * 60 * 1000;

} // namespace

SignInThrottle::SignInThrottle(CounterStore& counters, Settings settings)
    : m_counters(counters), m_settings(settings) {}

// Records: a streak is "failures pending last"; an account is "pending last" and its failure times.
template <typename Change>
void SignInThrottle::update(const std::string& address, const std::string& account, std::int64_t now,
                            Change&& change) {
    // The indexes 0, 1 and 2 below rely on this order: pair, address, account.
    const std::vector<std::string> keys{"sign-in/pair/" + address + '\n' + account,
                                        "sign-in/address/" + address, "sign-in/account/" + account};
    m_counters.update(keys, now, [&](std::vector<CounterStore::Record>& records) {
        const auto streakOf = [&](const CounterStore::Record& record) {
            const auto n = counter_text::read(record.value);
            // "2 1 5000" reads as two failures, one pending and last = 5000; a record without
            // exactly three numbers reads as an empty streak.
            Streak streak =
                n.size() == 3 ? Streak{static_cast<int>(n[0]), static_cast<int>(n[1]), n[2]} : Streak{};
            // Pending attempts share one `last`, so they are dropped together, five minutes after
            // the newest of them began or a failure was counted.
            if (streak.pending > 0 && now - streak.last >= attemptLimitMs)
                streak.pending = 0;
            return streak;
        };
        Counts counts{streakOf(records[0]), streakOf(records[1]), {}};
        if (auto n = counter_text::read(records[2].value); n.size() >= 2) {
            counts.account.pending = static_cast<int>(n[0]);
            counts.account.last = n[1];
            // Everything after the first two numbers is a failure time: "1 5000 1000 2000" has one
            // pending attempt and failures at 1000 and 2000.
            counts.account.times.assign(n.begin() + 2, n.end());
            if (counts.account.pending > 0 && now - counts.account.last >= attemptLimitMs)
                counts.account.pending = 0;
        }
        // The counts are written back even when begin() refuses, so whatever was found to be
        // outdated is dropped then too.
        change(counts);
        const auto keep = [&](CounterStore::Record& record, const Streak& streak) {
            // The record's second value is the first moment at which nothing in it counts any
            // more: by then both the pending attempts and the failures have run out.
            record = streak.failures == 0 && streak.pending == 0
                         ? CounterStore::Record{}
                         : CounterStore::Record{
                               counter_text::write({streak.failures, streak.pending, streak.last}),
                               streak.last + std::max(m_settings.windowMs, attemptLimitMs)};
        };
        keep(records[0], counts.pair);
        keep(records[1], counts.address);
        const AccountFailures& target = counts.account;
        if (target.times.empty() && target.pending == 0) {
            records[2] = {};
        } else {
            std::vector<std::int64_t> numbers{target.pending, target.last};
            numbers.insert(numbers.end(), target.times.begin(), target.times.end());
            // finish() adds a failure time without moving the account's `last`, so either of the
            // two can be the later one.
            const std::int64_t latest = std::max(target.last, target.times.empty() ? 0 : target.times.back());
            records[2] = {counter_text::write(numbers),
                          latest + std::max(m_settings.windowMs, attemptLimitMs)};
        }
    });
}

void SignInThrottle::forgetOld(Streak& streak, std::int64_t now) const {
    // A streak with an attempt still under way keeps its failures, however old they are.
    if (streak.pending == 0 && now - streak.last >= m_settings.windowMs)
        streak.failures = 0;
}

// Pending attempts count as failures here. With 3 free failures and the default delays, a count of
// 3 waits 1000 ms, 5 waits 4000 ms, and from 13 on the cap of 900000 ms holds. Limiting the
// doublings to 40 keeps the shift within 64 bits for the default first delay.
std::int64_t SignInThrottle::waitLeft(const Streak& streak, int freeFailures, std::int64_t now) const {
    const int counted = streak.failures + streak.pending;
    if (counted < freeFailures)
        return 0;
    const int doublings = std::min(counted - freeFailures, 40);
    const std::int64_t delay = std::min(m_settings.maxDelayMs, m_settings.firstDelayMs << doublings);
    // The delay runs from `last`, not from now: last = 10000, a delay of 4000 and now = 12000
    // leave 2000 ms.
    return std::max<std::int64_t>(0, streak.last + delay - now);
}

int SignInThrottle::recentFailures(AccountFailures& account, std::int64_t now) const {
    std::erase_if(account.times, [&](std::int64_t at) { return at <= now - m_settings.windowMs; });
    return static_cast<int>(account.times.size()) + account.pending;
}

SignInThrottle::Decision SignInThrottle::begin(const std::string& address, const std::string& account,
                                               std::int64_t now, bool knownDevice) {
    Decision decision;
    update(address, account, now, [&](Counts& counts) {
        Streak& pair = counts.pair;
        Streak& client = counts.address;
        AccountFailures& target = counts.account;
        forgetOld(pair, now);
        forgetOld(client, now);
        // Both delays must have passed, so the longer one decides. A refused attempt returns
        // before the pending counts and `last` are touched, so asking too early does not lengthen
        // the wait.
        const std::int64_t wait = std::max(waitLeft(pair, m_settings.freeFailuresPerPair, now),
                                           waitLeft(client, m_settings.freeFailuresPerAddress, now));
        if (wait > 0) {
            decision = Decision{Verdict::Wait, wait};
            return;
        }
        // A known device skips the call as well as the limit, so old failure times are not cleared
        // on that path; the cap in finish() still bounds the list.
        if (!knownDevice && recentFailures(target, now) >= m_settings.accountFailures) {
            decision = Decision{Verdict::KnownDeviceOnly, 0};
            return;
        }
        ++pair.pending;
        ++client.pending;
        ++target.pending;
        pair.last = now;
        client.last = now;
        target.last = now;
    });
    return decision;
}

void SignInThrottle::finish(const std::string& address, const std::string& account, std::int64_t now,
                            Outcome outcome) {
    update(address, account, now, [&](Counts& counts) {
        Streak& pair = counts.pair;
        Streak& client = counts.address;
        AccountFailures& target = counts.account;
        // update() may already have dropped this attempt as too old, so the count can be 0 here
        // and must not go below it.
        pair.pending = std::max(0, pair.pending - 1);
        client.pending = std::max(0, client.pending - 1);
        target.pending = std::max(0, target.pending - 1);
        switch (outcome) {
        case Outcome::Failed:
            ++pair.failures;
            ++client.failures;
            // Another attempt may have begun after `now` was read; `last` must not move back, or
            // its wait would shrink.
            pair.last = std::max(pair.last, now);
            client.last = std::max(client.last, now);
            target.times.push_back(now);
            // The account limit only asks whether this many failures are recent, so the oldest can
            // go once there are more.
            if (std::ssize(target.times) > m_settings.accountFailures)
                target.times.erase(target.times.begin());
            break;
        case Outcome::Succeeded:
            // The address knows the password: its guesses for this account are over. Its failures
            // on other accounts still count, and so do the account's from elsewhere.
            pair.failures = 0;
            break;
        case Outcome::NotCounted:
            break;
        }
    });
}

} // namespace tessaly::service
