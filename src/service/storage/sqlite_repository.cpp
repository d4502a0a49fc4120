#include "service/storage/sqlite_repository.h"

#include "service/storage/data_key.h"
#include "service/storage/entry_cache.h"
#include "service/storage/sealed_records.h"
#include "service/storage/sqlite_db.h"
#include "service/storage/sqlite_setup.h"
#include "service/storage/sqlite_statements.h"

#include <mutex>
#include <openssl/crypto.h>
#include <shared_mutex>

namespace tessaly::service {

namespace {

constexpr std::size_t readConnections = 4;

User readUser(const sqlite::Query& q) {
    return User{q.text(0), q.text(1), q.text(2), q.integer(3)};
}

VaultRecord readVault(const sqlite::Query& q, int first) {
    VaultRecord v;
    v.id = q.text(first);
    v.ownerId = q.text(first + 1);
    v.name = q.text(first + 2);
    v.icon = q.text(first + 3);
    v.passwordHash = q.text(first + 4);
    v.share = q.integer(first + 5) != 0;
    v.createdAt = q.integer(first + 6);
    return v;
}

Membership readMembership(const sqlite::Query& q) {
    return Membership{q.text(0), q.text(1), q.text(2), q.text(3), q.text(4), q.integer(5)};
}

// Writes go through one connection, one at a time; lookups use the reader pool. Decrypted
// entries are cached per vault: filled and changed only under the write lock, so a fill never
// races a write, and read under a shared lock. Every change goes through this repository (the
// directory lock keeps other processes out), so the cache is updated with each write instead
// of expiring.
class SqliteRepository final : public Repository {
public:
    SqliteRepository(std::unique_ptr<sqlite::DirectoryLock> lock, std::unique_ptr<sqlite::Database> db,
                     DataKey key, const std::filesystem::path& file, const StoreOptions& options)
        : lock_(std::move(lock)), db_(std::move(db)), key_(std::move(key)), entryText_(options.entryText),
          write_(*db_), readers_(file, readConnections), cache_(options.entryCacheBytes) {}

    ~SqliteRepository() override = default;

    bool createUser(const User& user) override {
        const std::lock_guard guard(writeMutex_);
        try {
            sqlite::Query(write_.insertUser)
                .bind(user.id)
                .bind(user.email)
                .bind(user.passwordHash)
                .bind(user.createdAt)
                .run();
        } catch (const sqlite::Error& e) {
            if (e.isUniqueViolation()) {
                return false;
            }
            throw;
        }
        return true;
    }

    std::optional<User> findUserByEmail(const std::string& email) override {
        const auto reader = readers_.acquire();
        return findUser(reader->userByEmail, email);
    }

    std::optional<User> findUserById(const std::string& id) override {
        const auto reader = readers_.acquire();
        return findUser(reader->userById, id);
    }

    void createSession(const Session& session) override {
        const std::lock_guard guard(writeMutex_);
        sqlite::Query(write_.insertSession)
            .bind(session.tokenHash)
            .bind(session.userId)
            .bind(session.deviceHash)
            .bind(session.expiresAt)
            .run();
    }

    std::optional<Session> findSession(const std::string& tokenHash) override {
        const auto reader = readers_.acquire();
        sqlite::Query q(reader->sessionByHash);
        q.bind(tokenHash);
        if (!q.next()) {
            return std::nullopt;
        }
        return Session{q.text(0), q.text(1), q.text(2), q.integer(3)};
    }

    void deleteSession(const std::string& tokenHash) override {
        const std::lock_guard guard(writeMutex_);
        sqlite::Query(write_.deleteSession).bind(tokenHash).run();
    }

    void deleteExpiredSessions(std::int64_t now) override {
        const std::lock_guard guard(writeMutex_);
        sqlite::Query(write_.deleteExpiredSessions).bind(now).run();
    }

    void createVault(const VaultRecord& vault) override {
        const std::lock_guard guard(writeMutex_);
        sqlite::Query(write_.insertVault)
            .bind(vault.id)
            .bind(vault.ownerId)
            .bind(vault.name)
            .bind(vault.icon)
            .bind(vault.passwordHash)
            .bind(std::int64_t{vault.share ? 1 : 0})
            .bind(vault.createdAt)
            .run();
    }

    std::optional<VaultRecord> findVault(const std::string& id) override {
        const auto reader = readers_.acquire();
        sqlite::Query q(reader->vaultById);
        q.bind(id);
        if (!q.next()) {
            return std::nullopt;
        }
        return readVault(q, 0);
    }

    void updateVault(const VaultRecord& vault) override {
        const std::lock_guard guard(writeMutex_);
        sqlite::Transaction transaction(*db_);
        sqlite::Query(write_.updateVault)
            .bind(vault.name)
            .bind(vault.icon)
            .bind(vault.passwordHash)
            .bind(std::int64_t{vault.share ? 1 : 0})
            .bind(vault.id)
            .run();
        // A share password exists only while sharing is on, so switching sharing off can never
        // leave a password behind that still lets someone join.
        if (!vault.share) {
            sqlite::Query(write_.clearSharePassword).bind(vault.id).run();
        }
        transaction.commit();
    }

    void deleteVault(const std::string& id) override {
        const std::lock_guard guard(writeMutex_);
        sqlite::Query(write_.deleteVault).bind(id).run();
        const std::unique_lock cacheGuard(cacheMutex_);
        cache_.erase(id);
    }

    std::size_t countOwnedVaults(const std::string& userId) override {
        const auto reader = readers_.acquire();
        return countOf(reader->ownedVaultCount, userId);
    }

    std::size_t countOwnedEntries(const std::string& userId) override {
        const auto reader = readers_.acquire();
        return countOf(reader->ownedEntryCount, userId);
    }

    void rememberDevice(const std::string& userId, const std::string& deviceHash, std::int64_t now,
                        std::int64_t forgetBefore) override {
        const std::lock_guard guard(writeMutex_);
        sqlite::Transaction transaction(*db_);
        sqlite::Query(write_.forgetOldDevices).bind(userId).bind(forgetBefore).run();
        sqlite::Query(write_.rememberDevice).bind(userId).bind(deviceHash).bind(now).run();
        transaction.commit();
    }

    bool isKnownDevice(const std::string& userId, const std::string& deviceHash,
                       std::int64_t since) override {
        const auto reader = readers_.acquire();
        sqlite::Query q(reader->knownDevice);
        q.bind(userId).bind(deviceHash).bind(since);
        return q.next();
    }

    std::vector<VaultRecord> listOwnedVaults(const std::string& userId) override {
        const auto reader = readers_.acquire();
        std::vector<VaultRecord> out;
        sqlite::Query q(reader->vaultsByOwner);
        q.bind(userId);
        while (q.next()) {
            out.push_back(readVault(q, 0));
        }
        return out;
    }

    std::vector<std::pair<Membership, VaultRecord>> listMemberships(const std::string& userId) override {
        const auto reader = readers_.acquire();
        std::vector<std::pair<Membership, VaultRecord>> out;
        sqlite::Query q(reader->membershipsByUser);
        q.bind(userId);
        while (q.next()) {
            out.emplace_back(readMembership(q), readVault(q, 6));
        }
        return out;
    }

    std::optional<Membership> findMembership(const std::string& vaultId, const std::string& userId) override {
        const auto reader = readers_.acquire();
        return findMembershipWith(reader->membership, vaultId, userId);
    }

    std::unordered_map<std::string, EntryList>
    listEntriesForVaults(const std::vector<std::string>& vaultIds) override {
        std::unordered_map<std::string, EntryList> out;
        out.reserve(vaultIds.size());
        std::vector<std::string> missing;
        {
            const std::shared_lock cacheGuard(cacheMutex_);
            for (const auto& id : vaultIds) {
                if (auto cached = cache_.find(id)) {
                    out.emplace(id, std::move(cached));
                } else {
                    missing.push_back(id);
                }
            }
        }
        if (!missing.empty()) {
            const std::lock_guard guard(writeMutex_);
            for (const auto& id : missing) {
                out.emplace(id, loadEntriesLocked(id));
            }
        }
        return out;
    }

    void addEntry(const EntryRecord& entry) override {
        const sealed::Entry sealed = sealed::sealEntry(key_, entry);
        ListedEntryPtr made = listed(entry);
        const std::lock_guard guard(writeMutex_);
        EntryList changed = changedCopyLocked(
            entry.vaultId, [&](std::vector<ListedEntryPtr>& list) { list.push_back(std::move(made)); });
        sqlite::Query(write_.insertEntry)
            .bind(entry.id)
            .bind(entry.vaultId)
            .bind(entry.name)
            .bindBlob(sealed.username)
            .bindBlob(sealed.password)
            .bindBlob(sealed.url)
            .bindBlob(sealed.notes)
            .bind(entry.createdAt)
            .run();
        putCachedLocked(entry.vaultId, std::move(changed));
    }

    std::optional<EntryRecord> findEntry(const std::string& vaultId, const std::string& entryId) override {
        {
            const std::shared_lock cacheGuard(cacheMutex_);
            if (const auto cached = cache_.find(vaultId)) {
                for (const auto& entry : *cached) {
                    if (entry->record.id == entryId) {
                        return entry->record;
                    }
                }
                return std::nullopt;
            }
        }
        const auto reader = readers_.acquire();
        sqlite::Query q(reader->entryById);
        q.bind(vaultId).bind(entryId);
        if (!q.next()) {
            return std::nullopt;
        }
        return readEntry(q);
    }

    void updateEntry(const EntryRecord& entry) override {
        const sealed::Entry sealed = sealed::sealEntry(key_, entry);
        listed(entry); // refuses a value that could never be listed before it is stored
        const std::lock_guard guard(writeMutex_);
        EntryList changed = changedCopyLocked(entry.vaultId, [&](std::vector<ListedEntryPtr>& list) {
            replaceListedEntry(list, entry, entryText_);
        });
        sqlite::Query(write_.updateEntry)
            .bind(entry.name)
            .bindBlob(sealed.username)
            .bindBlob(sealed.password)
            .bindBlob(sealed.url)
            .bindBlob(sealed.notes)
            .bind(entry.vaultId)
            .bind(entry.id)
            .run();
        if (db_->changes() == 0) {
            return;
        }
        putCachedLocked(entry.vaultId, std::move(changed));
    }

    void deleteEntry(const std::string& vaultId, const std::string& entryId) override {
        const std::lock_guard guard(writeMutex_);
        EntryList changed = changedCopyLocked(vaultId, [&](std::vector<ListedEntryPtr>& list) {
            std::erase_if(list, [&](const ListedEntryPtr& stored) { return stored->record.id == entryId; });
        });
        sqlite::Query(write_.deleteEntry).bind(vaultId).bind(entryId).run();
        if (db_->changes() == 0) {
            return;
        }
        putCachedLocked(vaultId, std::move(changed));
    }

    std::optional<SharePassword> findSharePassword(const std::string& vaultId) override {
        const auto reader = readers_.acquire();
        return findSharePasswordWith(reader->sharePassword, vaultId);
    }

    void setSharePassword(const std::string& vaultId, const SharePassword& password) override {
        const std::string sealed = sealed::sealSharePassword(key_, vaultId, password);
        const std::lock_guard guard(writeMutex_);
        sqlite::Query(write_.setSharePassword).bind(vaultId).bindBlob(sealed).bind(password.expiresAt).run();
    }

    void clearSharePassword(const std::string& vaultId) override {
        const std::lock_guard guard(writeMutex_);
        sqlite::Query(write_.clearSharePassword).bind(vaultId).run();
    }

    JoinOutcome joinVault(const std::string& vaultId, const std::string& sharePassword, std::int64_t now,
                          const Membership& membership) override {
        const std::lock_guard guard(writeMutex_);
        sqlite::Transaction transaction(*db_);
        std::string ownerId;
        bool shared = false;
        {
            sqlite::Query q(write_.vaultAccess);
            q.bind(vaultId);
            if (!q.next()) {
                return JoinOutcome::WrongSharePassword;
            }
            ownerId = q.text(0);
            shared = q.integer(1) != 0;
        }
        // The owner already has the vault; treated like a second join.
        if (ownerId == membership.userId ||
            findMembershipWith(write_.membership, vaultId, membership.userId)) {
            return JoinOutcome::AlreadyMember;
        }
        const auto current = findSharePasswordWith(write_.sharePassword, vaultId);
        if (!shared || !current || current->expiresAt <= now ||
            current->value.size() != sharePassword.size() ||
            CRYPTO_memcmp(current->value.data(), sharePassword.data(), sharePassword.size()) != 0) {
            return JoinOutcome::WrongSharePassword;
        }
        sqlite::Query(write_.clearSharePassword).bind(vaultId).run();
        sqlite::Query(write_.insertMembership)
            .bind(membership.id)
            .bind(vaultId)
            .bind(membership.userId)
            .bind(membership.icon)
            .bind(membership.passwordHash)
            .bind(membership.joinedAt)
            .run();
        transaction.commit();
        return JoinOutcome::Joined;
    }

private:
    static std::size_t countOf(sqlite::Statement& statement, const std::string& key) {
        sqlite::Query q(statement);
        q.bind(key);
        return q.next() ? static_cast<std::size_t>(q.integer(0)) : 0;
    }

    static std::optional<User> findUser(sqlite::Statement& statement, const std::string& key) {
        sqlite::Query q(statement);
        q.bind(key);
        if (!q.next()) {
            return std::nullopt;
        }
        return readUser(q);
    }

    static std::optional<Membership>
    findMembershipWith(sqlite::Statement& statement, const std::string& vaultId, const std::string& userId) {
        sqlite::Query q(statement);
        q.bind(vaultId).bind(userId);
        if (!q.next()) {
            return std::nullopt;
        }
        return readMembership(q);
    }

    std::optional<SharePassword> findSharePasswordWith(sqlite::Statement& statement,
                                                       const std::string& vaultId) const {
        sqlite::Query q(statement);
        q.bind(vaultId);
        if (!q.next()) {
            return std::nullopt;
        }
        return sealed::openSharePassword(key_, vaultId, q.blob(0), q.integer(1));
    }

    // Needs writeMutex_. Another thread may have filled the list since the caller looked.
    EntryList loadEntriesLocked(const std::string& vaultId) {
        {
            const std::shared_lock cacheGuard(cacheMutex_);
            if (auto cached = cache_.find(vaultId)) {
                return cached;
            }
        }
        auto list = std::make_shared<std::vector<ListedEntryPtr>>();
        {
            sqlite::Query q(write_.entriesByVault);
            q.bind(vaultId);
            while (q.next()) {
                list->push_back(listed(readEntry(q)));
            }
        }
        const std::unique_lock cacheGuard(cacheMutex_);
        cache_.put(vaultId, list);
        return list;
    }

    // Needs writeMutex_, before a change is stored: the cached list with the change made to a
    // copy (readers holding the old list keep a consistent one), or null when the vault's
    // entries are not cached. Whatever can fail in making it fails before anything is stored.
    // Entries are immutable and shared, so the copy is one pointer per entry.
    template <typename Change> EntryList changedCopyLocked(const std::string& vaultId, Change&& change) {
        EntryList cached;
        {
            const std::shared_lock cacheGuard(cacheMutex_);
            cached = cache_.find(vaultId);
        }
        if (!cached) {
            return nullptr;
        }
        auto copy = std::make_shared<std::vector<ListedEntryPtr>>(*cached);
        change(*copy);
        return copy;
    }

    // Needs writeMutex_ (held since changedCopyLocked), after the change is committed.
    void putCachedLocked(const std::string& vaultId, EntryList changed) {
        if (!changed) {
            return;
        }
        const std::unique_lock cacheGuard(cacheMutex_);
        cache_.put(vaultId, std::move(changed));
    }

    // Columns: id, vault_id, name, username, password, url, notes, created_at.
    EntryRecord readEntry(const sqlite::Query& q) const {
        EntryRecord entry;
        entry.id = q.text(0);
        entry.vaultId = q.text(1);
        entry.name = q.text(2);
        sealed::openEntry(key_, entry,
                          sealed::Entry{std::string(q.blob(3)), std::string(q.blob(4)),
                                        std::string(q.blob(5)), std::string(q.blob(6))});
        entry.createdAt = q.integer(7);
        return entry;
    }

    ListedEntryPtr listed(EntryRecord entry) const { return makeListedEntry(std::move(entry), entryText_); }

    std::unique_ptr<sqlite::DirectoryLock> lock_;
    std::unique_ptr<sqlite::Database> db_;
    DataKey key_;
    EntryTextMaker entryText_;
    std::mutex writeMutex_;
    sqlite::WriteStatements write_;
    sqlite::ReaderPool readers_;
    std::shared_mutex cacheMutex_;
    EntryCache cache_;
};

} // namespace

namespace detail {

std::unique_ptr<Repository> openSqliteRepository(const std::filesystem::path& dataDir,
                                                 std::span<const Migration> steps,
                                                 const StoreOptions& options) {
    sqlite::prepareDirectory(dataDir);
    auto lock = std::make_unique<sqlite::DirectoryLock>(dataDir);
    const auto dbFile = dataDir / "tessaly.db";
    sqlite::createPrivateFile(dbFile);
    auto db = std::make_unique<sqlite::Database>(dbFile);
    sqlite::configure(*db);
    sqlite::migrate(*db, steps);
    DataKey key = sqlite::openDataKey(
        *db, options.dataKeyFile.empty() ? dataDir / "data.key" : options.dataKeyFile,
        options.dataKeyFromServiceManager ? DataKey::Access::ServiceManager : DataKey::Access::OwnerOnly);
    return std::make_unique<SqliteRepository>(std::move(lock), std::move(db), std::move(key), dbFile,
                                              options);
}

} // namespace detail

std::unique_ptr<Repository> openSqliteRepository(const std::filesystem::path& dataDir,
                                                 const StoreOptions& options) {
    return detail::openSqliteRepository(dataDir, detail::schemaMigrations(), options);
}

} // namespace tessaly::service
