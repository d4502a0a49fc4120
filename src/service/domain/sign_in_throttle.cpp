#include "service/domain/sign_in_throttle.h"

#include <algorithm>

namespace tessaly::service {

namespace {

std::string pairKey(const std::string& address, const std::string& account) {
    return address + '\n' + account;
}

} // namespace

SignInThrottle::SignInThrottle(Settings settings) : m_settings(settings) {}

void SignInThrottle::forgetOld(Streak& streak, std::int64_t now) const {
    if (streak.pending == 0 && now - streak.last >= m_settings.windowMs)
        streak.failures = 0;
}

std::int64_t SignInThrottle::waitLeft(const Streak& streak, int freeFailures, std::int64_t now) const {
    const int counted = streak.failures + streak.pending;
    if (counted < freeFailures)
        return 0;
    const int doublings = std::min(counted - freeFailures, 40);
    const std::int64_t delay = std::min(m_settings.maxDelayMs, m_settings.firstDelayMs << doublings);
    return std::max<std::int64_t>(0, streak.last + delay - now);
}

int SignInThrottle::recentFailures(AccountFailures& account, std::int64_t now) const {
    while (!account.times.empty() && account.times.front() <= now - m_settings.windowMs)
        account.times.pop_front();
    return static_cast<int>(account.times.size()) + account.pending;
}

SignInThrottle::Decision SignInThrottle::begin(const std::string& address, const std::string& account,
                                               std::int64_t now, bool knownDevice) {
    const std::lock_guard lock(m_mutex);
    sweep(now);
    Streak& pair = m_pairs[pairKey(address, account)];
    Streak& client = m_addresses[address];
    AccountFailures& target = m_accounts[account];
    forgetOld(pair, now);
    forgetOld(client, now);
    const std::int64_t wait = std::max(waitLeft(pair, m_settings.freeFailuresPerPair, now),
                                       waitLeft(client, m_settings.freeFailuresPerAddress, now));
    if (wait > 0)
        return Decision{Verdict::Wait, wait};
    if (!knownDevice && recentFailures(target, now) >= m_settings.accountFailures)
        return Decision{Verdict::KnownDeviceOnly, 0};
    ++pair.pending;
    ++client.pending;
    ++target.pending;
    pair.last = now;
    client.last = now;
    return Decision{};
}

void SignInThrottle::finish(const std::string& address, const std::string& account, std::int64_t now,
                            Outcome outcome) {
    const std::lock_guard lock(m_mutex);
    Streak& pair = m_pairs[pairKey(address, account)];
    Streak& client = m_addresses[address];
    AccountFailures& target = m_accounts[account];
    pair.pending = std::max(0, pair.pending - 1);
    client.pending = std::max(0, client.pending - 1);
    target.pending = std::max(0, target.pending - 1);
    switch (outcome) {
    case Outcome::Failed:
        ++pair.failures;
        ++client.failures;
        pair.last = std::max(pair.last, now);
        client.last = std::max(client.last, now);
        target.times.push_back(now);
        if (std::ssize(target.times) > m_settings.accountFailures)
            target.times.pop_front();
        break;
    case Outcome::Succeeded:
        // The address knows the password: its guesses for this account are over. Its failures
        // on other accounts still count, and so do the account's from elsewhere.
        pair.failures = 0;
        break;
    case Outcome::NotCounted:
        break;
    }
}

// Entries that have said nothing for a whole window would otherwise stay for good.
void SignInThrottle::sweep(std::int64_t now) {
    if (now - m_lastSweep < m_settings.windowMs)
        return;
    m_lastSweep = now;
    const auto quiet = [&](const Streak& streak) {
        return streak.pending == 0 && now - streak.last >= m_settings.windowMs;
    };
    std::erase_if(m_pairs, [&](const auto& item) { return quiet(item.second); });
    std::erase_if(m_addresses, [&](const auto& item) { return quiet(item.second); });
    for (auto it = m_accounts.begin(); it != m_accounts.end();)
        it = recentFailures(it->second, now) == 0 ? m_accounts.erase(it) : std::next(it);
}

} // namespace tessaly::service
