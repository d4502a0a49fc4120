#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tessaly::service {

// Slows password guessing without letting anyone lock another person out. Failed sign-ins are
// counted per client address and account, per client address, and per account:
// - past a few free failures, each further attempt from that address (for that account, or for
//   any account) must wait, 1 s and then twice as long each time, up to a cap;
// - past many failures on one account from everywhere, only devices that have signed in to it
//   before may still try; they are what the owner uses, and an attacker does not have one.
// An attempt counts from the moment it is let through until its result is known, so parallel
// guesses wait like consecutive ones. Thread-safe.
class SignInThrottle {
public:
    struct Settings {
        int freeFailuresPerPair = 3;     // per client address and account
        int freeFailuresPerAddress = 10; // per client address, over all accounts
        std::int64_t firstDelayMs = 1000;
        std::int64_t maxDelayMs = 15 * 60 * 1000;
        // Failures on one account, from every address, within the window.
        int accountFailures = 100;
        // Failures older than this are forgotten; a quiet window wipes an address's slate.
        std::int64_t windowMs = 60 * 60 * 1000;
    };

    enum class Verdict {
        Go,             // counted as under way; finish() must follow
        Wait,           // too soon after the last failures from this address
        KnownDeviceOnly // the account is under attack and the device has not signed in to it
    };
    struct Decision {
        Verdict verdict = Verdict::Go;
        std::int64_t retryAfterMs = 0; // for Wait
    };
    enum class Outcome { Failed, Succeeded, NotCounted };

    explicit SignInThrottle(Settings settings);

    // `knownDevice`: the caller has found that the device has signed in to the account before;
    // it asks only when told KnownDeviceOnly.
    Decision begin(const std::string& address, const std::string& account, std::int64_t now,
                   bool knownDevice);
    void finish(const std::string& address, const std::string& account, std::int64_t now, Outcome outcome);

private:
    // Consecutive failures of an address (or an address and account) and when the last attempt
    // began or failed.
    struct Streak {
        int failures = 0;
        int pending = 0;
        std::int64_t last = 0;
    };
    struct AccountFailures {
        std::deque<std::int64_t> times; // at most accountFailures, oldest first
        int pending = 0;
    };

    std::int64_t waitLeft(const Streak& streak, int freeFailures, std::int64_t now) const;
    void forgetOld(Streak& streak, std::int64_t now) const;
    int recentFailures(AccountFailures& account, std::int64_t now) const;
    void sweep(std::int64_t now);

    const Settings m_settings;
    std::mutex m_mutex;
    std::unordered_map<std::string, Streak> m_pairs; // address + '\n' + account
    std::unordered_map<std::string, Streak> m_addresses;
    std::unordered_map<std::string, AccountFailures> m_accounts;
    std::int64_t m_lastSweep = 0;
};

} // namespace tessaly::service
