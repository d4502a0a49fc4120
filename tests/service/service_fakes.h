/*
 * Gives tests two doubles to build a service on: a live publisher that notes down what it is told
 * instead of delivering it, and a repository that passes calls on to another one until a switch
 * makes them throw. The recorder keeps its lists behind one mutex and hands out copies, so a test
 * can read them while other threads still publish. The repository wrapper stores no data itself;
 * its data calls go through check(), which either throws or yields the wrapped store. That store
 * is held by reference and has to outlive the wrapper.
 */
#pragma once

#include "service/storage/repository.h"
#include "service/transport/api_types.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessaly::service::test {

// Keeps every event and every closed vault, in order.
class RecordingLive : public LivePublisher {
public:
    // The order kept is the order in which callers get the mutex, so events published by parallel
    // threads have no order a test could foresee.
    void publish(const LiveEvent& event) override {
        const std::lock_guard lock(m_mutex);
        m_events.push_back(event);
    }
    void closeVault(const std::string& vaultId) override {
        const std::lock_guard lock(m_mutex);
        m_closed.push_back(vaultId);
    }
    void closeSession(const std::string& tokenHash) override {
        const std::lock_guard lock(m_mutex);
        m_closedSessions.push_back(tokenHash);
    }
    // Only notes the request: nothing is replayed. The pair keeps the vault id together with the
    // sequence number that came with it.
    void catchUp(const std::string& vaultId, std::uint64_t seq) override {
        const std::lock_guard lock(m_mutex);
        m_caughtUp.emplace_back(vaultId, seq);
    }
    void resyncAll() override {
        const std::lock_guard lock(m_mutex);
        ++m_resyncs;
    }

    // Returns a copy made while the lock is held. A reference would let a test iterate over the
    // vector while publish() grows it and moves its elements.
    std::vector<LiveEvent> events() const {
        const std::lock_guard lock(m_mutex);
        return m_events;
    }
    std::vector<std::string> closed() const {
        const std::lock_guard lock(m_mutex);
        return m_closed;
    }
    std::vector<std::string> closedSessions() const {
        const std::lock_guard lock(m_mutex);
        return m_closedSessions;
    }
    std::vector<std::pair<std::string, std::uint64_t>> caughtUp() const {
        const std::lock_guard lock(m_mutex);
        return m_caughtUp;
    }
    int resyncs() const {
        const std::lock_guard lock(m_mutex);
        return m_resyncs;
    }
    // Empties everything under one lock, so no publish can land between two of the steps.
    // ServiceFixture::setUpService() needs this because the recorder outlives the single test.
    void clear() {
        const std::lock_guard lock(m_mutex);
        m_events.clear();
        m_closed.clear();
        m_closedSessions.clear();
        m_caughtUp.clear();
        m_resyncs = 0;
    }

private:
    // Mutable because the const getters have to lock it too.
    mutable std::mutex m_mutex;
    std::vector<LiveEvent> m_events;
    std::vector<std::string> m_closed;
    std::vector<std::string> m_closedSessions;
    std::vector<std::pair<std::string, std::uint64_t>> m_caughtUp;
    int m_resyncs = 0;
};

// The real store, until `failing` is set: from then on every call throws, as a full disk or a
// locked database would, with a text the caller must not pass on.
class FlakyRepository : public Repository {
public:
    explicit FlakyRepository(Repository& inner) : m_inner(inner) {}

    // Atomic because a test may flip it while service calls run on other threads. A call that is
    // already past check() still completes; the next one throws.
    std::atomic<bool> failing{false};
    // Public, so a test can search an answer for exactly the text that check() threw.
    static constexpr const char* failureText = "disk I/O error in table users near SELECT secret_column";

    // The pattern of the forwarding methods: check() runs first, so with `failing` set the
    // exception leaves before the inner store is touched, and a refused write changes nothing.
    bool createUser(const User& user) override { return check().createUser(user); }
    std::optional<User> findUserByEmail(const std::string& email) override {
        return check().findUserByEmail(email);
    }
    std::optional<User> findUserById(const std::string& id) override { return check().findUserById(id); }
    void createSession(const Session& session) override { check().createSession(session); }
    std::optional<Session> findSession(const std::string& tokenHash) override {
        return check().findSession(tokenHash);
    }
    void deleteSession(const std::string& tokenHash) override { check().deleteSession(tokenHash); }
    void deleteExpiredSessions(std::int64_t now) override { check().deleteExpiredSessions(now); }
    void rememberDevice(const std::string& userId, const std::string& deviceHash, std::int64_t now,
                        std::int64_t forgetBefore) override {
        check().rememberDevice(userId, deviceHash, now, forgetBefore);
    }
    bool isKnownDevice(const std::string& userId, const std::string& deviceHash,
                       std::int64_t since) override {
        return check().isKnownDevice(userId, deviceHash, since);
    }
    void createVault(const VaultRecord& vault) override { check().createVault(vault); }
    std::optional<VaultRecord> findVault(const std::string& id) override { return check().findVault(id); }
    using Repository::addEntry;
    using Repository::deleteEntry;
    using Repository::updateEntry;
    using Repository::updateVault;
    // Overriding one overload hides the base's other functions of the same name from callers that
    // hold a FlakyRepository. The using-declarations above keep them visible.
    std::uint64_t updateVault(const VaultRecord& vault, const VaultEvent& event) override {
        return check().updateVault(vault, event);
    }
    void deleteVault(const std::string& id) override { check().deleteVault(id); }
    std::vector<VaultRecord> listOwnedVaults(const std::string& userId) override {
        return check().listOwnedVaults(userId);
    }
    std::size_t countOwnedVaults(const std::string& userId) override {
        return check().countOwnedVaults(userId);
    }
    std::size_t countOwnedEntries(const std::string& userId) override {
        return check().countOwnedEntries(userId);
    }
    std::vector<std::pair<Membership, VaultRecord>> listMemberships(const std::string& userId) override {
        return check().listMemberships(userId);
    }
    std::optional<Membership> findMembership(const std::string& vaultId, const std::string& userId) override {
        return check().findMembership(vaultId, userId);
    }
    std::vector<EntryRecord> listEntries(const std::string& vaultId) override {
        return check().listEntries(vaultId);
    }
    std::unordered_map<std::string, EntryList>
    listEntriesForVaults(const std::vector<std::string>& vaultIds) override {
        return check().listEntriesForVaults(vaultIds);
    }
    std::uint64_t addEntry(const EntryRecord& entry, const VaultEvent& event) override {
        return check().addEntry(entry, event);
    }
    std::optional<EntryRecord> findEntry(const std::string& vaultId, const std::string& entryId) override {
        return check().findEntry(vaultId, entryId);
    }
    std::uint64_t updateEntry(const EntryRecord& entry, const VaultEvent& event) override {
        return check().updateEntry(entry, event);
    }
    std::uint64_t deleteEntry(const std::string& vaultId, const std::string& entryId,
                              const VaultEvent& event) override {
        return check().deleteEntry(vaultId, entryId, event);
    }
    std::optional<VaultSnapshot> vaultSnapshot(const std::string& vaultId) override {
        return check().vaultSnapshot(vaultId);
    }
    std::optional<std::vector<VaultEvent>> eventsAfter(const std::string& vaultId,
                                                       std::uint64_t after) override {
        return check().eventsAfter(vaultId, after);
    }
    // Goes straight to the inner store without check(), so this call does not throw while
    // `failing` is set, and the object it returns knows nothing of the switch.
    CounterStore& counters() override { return m_inner.counters(); }
    void ping() override { check().ping(); }
    std::optional<SharePassword> findSharePassword(const std::string& vaultId) override {
        return check().findSharePassword(vaultId);
    }
    void setSharePassword(const std::string& vaultId, const SharePassword& password) override {
        check().setSharePassword(vaultId, password);
    }
    void clearSharePassword(const std::string& vaultId) override { check().clearSharePassword(vaultId); }
    // The switch is read once, before the join starts, so flipping it midway cannot cut the inner
    // store's join in half.
    JoinOutcome joinVault(const std::string& vaultId, const std::string& sharePassword, std::int64_t now,
                          const Membership& membership) override {
        return check().joinVault(vaultId, sharePassword, now, membership);
    }

private:
    // Reads the switch anew on each call, so setting `failing` back to false makes the same store,
    // with its data, reachable again.
    Repository& check() {
        if (failing) {
            throw std::runtime_error(failureText);
        }
        return m_inner;
    }

    // Not owned: ServiceFixture destroys this wrapper before the store it refers to.
    Repository& m_inner;
};

} // namespace tessaly::service::test
