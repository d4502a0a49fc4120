/*
 * Holds what service tests share: time constants, conversions to Qt strings that QCOMPARE can
 * print, a runner for parallel calls, and the fixture that owns the service and everything below
 * it. A test calls setUpService(), makes requests through the fixture's helpers, moves m_now or
 * sets m_repo's switch, and looks at the answers and at m_live. Steps return their results through
 * reference parameters, because the Qt Test macros leave a function with a plain return and so
 * need it to be void.
 */
#pragma once

#include "service/domain/vault_service.h"
#include "service_fakes.h"
#include "test_step.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <latch>
#include <memory>
#include <optional>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <string>
#include <thread>
#include <vector>

namespace tessaly::service::test {

inline constexpr std::int64_t startTime = 1'760'000'000'000;
inline constexpr std::int64_t minuteMs = 60'000;
// Comes to 3'600'000. The clock in m_now counts in the same unit, so adding hourMs moves the
// service on by one hour.
inline constexpr std::int64_t hourMs = 60 * minuteMs;
inline const std::string accountPassword = "correct horse battery";

inline QString fromUtf8(const char* text) {
    return QString::fromUtf8(text);
}

inline QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// Dumps without spaces, as in {"id":"7"}, so whole bodies can be compared as text and a mismatch
// prints both.
inline QString q(const Json& json) {
    return QString::fromStdString(json.dump());
}

// Splits at each slash and decodes nothing: "vaults/7/add" gives "vaults", "7", "add". A leading
// or trailing slash adds an empty segment, and an empty path gives one empty segment.
inline std::vector<std::string> segmentsOf(const std::string& path) {
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (true) {
        const auto slash = path.find('/', start);
        // With no slash left the count is npos, which takes the rest: for "auth/login" the first
        // round takes 4 characters from 0, the second all from 5.
        segments.push_back(path.substr(start, slash == std::string::npos ? slash : slash - start));
        if (slash == std::string::npos) {
            return segments;
        }
        start = slash + 1;
    }
}

inline std::vector<std::string> keysOf(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) {
        keys.push_back(item.key());
    }
    return keys;
}

inline QStringList names(std::initializer_list<const char*> list) {
    QStringList out;
    for (const char* item : list) {
        out << QString::fromUtf8(item);
    }
    return out;
}

inline QStringList q(const std::vector<std::string>& list) {
    QStringList out;
    for (const auto& item : list) {
        out << q(item);
    }
    return out;
}

// The identity call() uses: token and device are sent as a pair.
struct Account {
    std::string email;
    std::string id;
    std::string token;
    std::string device;
};

// Runs `work` on `count` threads that start together; the statuses of their answers.
inline std::vector<int> inParallel(int count, const std::function<ApiReply(int)>& work) {
    // Sized before the threads start and not resized after, so each thread can write its own
    // element without a lock.
    std::vector<int> statuses(static_cast<std::size_t>(count), 0);
    std::latch start(count);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        // `i` is copied because the loop goes on changing it; the rest is taken by reference,
        // which holds because all threads are joined before the function returns. An exception
        // leaving `work` would end the whole program.
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            statuses[static_cast<std::size_t>(i)] = work(i).status;
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    return statuses;
}

// For example, {201, 409, 409} holds status 409 twice.
inline long countOf(const std::vector<int>& statuses, int status) {
    return std::count(statuses.begin(), statuses.end(), status);
}

// A VaultService over a real store in a temporary folder, with a clock the tests move, and the
// calls the tests make on it.
class ServiceFixture {
protected:
    // A fresh store and service; tearDownService() removes them.
    void setUpService();
    void tearDownService();
    void makeService(VaultService::Limits limits = relaxedLimits());
    // The defaults, but registrations unlimited: tests sign many accounts up from one address.
    static VaultService::Limits relaxedLimits();
    ApiReply call(const std::string& method, const std::string& path, const Json& body = Json::object(),
                  const Account* who = nullptr, const std::string& locale = "en");
    ApiReply callAs(const std::string& method, const std::string& path, const Json& body,
                    const std::optional<std::string>& token, const std::string& device,
                    const std::string& locale = "en", const std::string& client = "192.0.2.1");
    ApiReply login(const std::string& email, const std::string& password,
                   const std::string& client = "192.0.2.1");

    void registerUser(const std::string& email, Account& out);
    void makeVault(const Account& owner, const Json& body, std::string& vaultId);
    void makeEntry(const Account& who, const std::string& vaultId, std::string& entryId);
    void shareOn(const Account& owner, const std::string& vaultId, std::string& sharePassword);
    void joinAs(const Account& who, const std::string& vaultId, const std::string& sharePassword,
                const std::string& ownPassword = {}, const std::string& icon = {});
    void expectRefusal(const ApiReply& reply, int status, const std::string& target);

    // Declared from the bottom layer up, so that destruction, which runs in reverse, takes the
    // service first and the folder last even when tearDownService() was not reached.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<Repository> m_store;
    std::unique_ptr<FlakyRepository> m_repo;
    RecordingLive m_live;
    // Atomic because calls made through inParallel() read the clock from several threads.
    std::atomic<std::int64_t> m_now{startTime};
    std::unique_ptr<VaultService> m_service;
};

} // namespace tessaly::service::test
