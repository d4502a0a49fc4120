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
    void clear() {
        const std::lock_guard lock(m_mutex);
        m_events.clear();
        m_closed.clear();
        m_closedSessions.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<LiveEvent> m_events;
    std::vector<std::string> m_closed;
    std::vector<std::string> m_closedSessions;
};

// The real store, until `failing` is set: from then on every call throws, as a full disk or a
// locked database would, with a text the caller must not pass on.
class FlakyRepository : public Repository {
public:
    explicit FlakyRepository(Repository& inner) : m_inner(inner) {}

    std::atomic<bool> failing{false};
    static constexpr const char* failureText = "disk I/O error in table users near SELECT secret_column";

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
    void updateVault(const VaultRecord& vault) override { check().updateVault(vault); }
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
    void addEntry(const EntryRecord& entry) override { check().addEntry(entry); }
    std::optional<EntryRecord> findEntry(const std::string& vaultId, const std::string& entryId) override {
        return check().findEntry(vaultId, entryId);
    }
    void updateEntry(const EntryRecord& entry) override { check().updateEntry(entry); }
    void deleteEntry(const std::string& vaultId, const std::string& entryId) override {
        check().deleteEntry(vaultId, entryId);
    }
    std::optional<SharePassword> findSharePassword(const std::string& vaultId) override {
        return check().findSharePassword(vaultId);
    }
    void setSharePassword(const std::string& vaultId, const SharePassword& password) override {
        check().setSharePassword(vaultId, password);
    }
    void clearSharePassword(const std::string& vaultId) override { check().clearSharePassword(vaultId); }
    JoinOutcome joinVault(const std::string& vaultId, const std::string& sharePassword, std::int64_t now,
                          const Membership& membership) override {
        return check().joinVault(vaultId, sharePassword, now, membership);
    }

private:
    Repository& check() {
        if (failing) {
            throw std::runtime_error(failureText);
        }
        return m_inner;
    }

    Repository& m_inner;
};

} // namespace tessaly::service::test
