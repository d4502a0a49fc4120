#pragma once

#include "service/storage/repository.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tessaly::service {

// Slows password guessing without letting anyone lock another person out. Failed sign-ins are
// counted per client address and account, per client address, and per account:
// - past a few free failures, each further attempt from that address (for that account, or for
//   any account) must wait, 1 s and then twice as long each time, up to a cap;
// - past many failures on one account from everywhere, only devices that have signed in to it
//   before may still try; they are what the owner uses, and an attacker does not have one.
// An attempt counts from the moment it is let through until its result is known, so parallel
// guesses wait like consecutive ones. The counts live in the store's counters, so that every
// instance sharing the store counts the same guesses. Thread-safe.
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

    SignInThrottle(CounterStore& counters, Settings settings);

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
        std::vector<std::int64_t> times; // at most accountFailures, oldest first
        int pending = 0;
        std::int64_t last = 0; // when the last attempt began
    };
    struct Counts {
        Streak pair;
        Streak address;
        AccountFailures account;
    };

    std::int64_t waitLeft(const Streak& streak, int freeFailures, std::int64_t now) const;
    void forgetOld(Streak& streak, std::int64_t now) const;
    int recentFailures(AccountFailures& account, std::int64_t now) const;
    // Reads the three counts of an attempt, lets `change` alter them and keeps them, as one step.
    template <typename Change>
    void update(const std::string& address, const std::string& account, std::int64_t now, Change&& change);

    CounterStore& m_counters;
    const Settings m_settings;
};

} // namespace tessaly::service
