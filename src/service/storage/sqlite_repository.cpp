/*
 * Keeps users, sessions, vaults, entries, events and share passwords in one SQLite file inside a
 * locked data folder. A change takes the write lock, runs on the single write connection, stores
 * its event in the same transaction where it has one, and only after the commit replaces the
 * vault's cached entry list. Simple lookups borrow a connection from the reader pool, while entry
 * listings come from the cache and are loaded under the write lock when absent. Opening runs in a
 * fixed order from folder lock to schema to data key, and sqliteStoreProblem reports beforehand
 * what would stop it.
 */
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
#include <unistd.h>

namespace tessaly::service {

namespace {

constexpr std::size_t readConnections = 4;

// Columns are read by position, so the user queries must select id, email, password hash and
// creation time in this order.
User readUser(const sqlite::Query& q) {
    return User{q.text(0), q.text(1), q.text(2), q.integer(3)};
}

// Takes seven columns starting at `first`, with share before createdAt, unlike the struct's order.
// The offset lets joined rows reuse it: a membership row has its vault at columns 6 to 12.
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
    // Members are initialised in their declared order, not in this list's: db_ must exist before
    // write_ prepares statements on it, and the schema must already be migrated for those
    // statements to compile.
    SqliteRepository(std::unique_ptr<sqlite::DirectoryLock> lock, std::unique_ptr<sqlite::Database> db,
                     DataKey key, const std::filesystem::path& file, const StoreOptions& options)
        : lock_(std::move(lock)), db_(std::move(db)), key_(std::move(key)), entryText_(options.entryText),
          write_(*db_), readers_(file, readConnections), cache_(options.entryCacheBytes) {}

    ~SqliteRepository() override = default;

    // Leaves the check for a taken address to the database's unique constraint, so there is no gap
    // between looking and inserting in which a second registration could slip in.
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
            // Other failures, such as a full disk, must not look like a taken address.
            throw;
        }
        return true;
    }

    std::optional<User> findUserByEmail(const std::string& email) override {
        // Kept until the function returns: the statement passed on belongs to this reader, and
        // findUser has finished its Query by then.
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

    // expiresAt is handed back with the session and is not compared with the time here.
    std::optional<Session> findSession(const std::string& tokenHash) override {
        const auto reader = readers_.acquire();
        // Declared after the reader, so it is destroyed first and the statement is reset before
        // the reader goes back to the pool.
        sqlite::Query q(reader->sessionByHash);
        q.bind(tokenHash);
        if (!q.next()) {
            return std::nullopt;
        }
        return Session{q.text(0), q.text(1), q.text(2), q.integer(3)};
    }

    // A hash that matches no session deletes no rows and is not an error.
    void deleteSession(const std::string& tokenHash) override {
        const std::lock_guard guard(writeMutex_);
        sqlite::Query(write_.deleteSession).bind(tokenHash).run();
    }

    void deleteExpiredSessions(std::int64_t now) override {
        const std::lock_guard guard(writeMutex_);
        sqlite::Query(write_.deleteExpiredSessions).bind(now).run();
    }

    // The values are bound in the order the insert lists its columns, here with share, stored as 0
    // or 1, before createdAt.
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

    // The new row, the removal of the share password and the event are committed together or not
    // at all. The owner and creation time of `vault` are ignored.
    std::uint64_t updateVault(const VaultRecord& vault, const VaultEvent& event) override {
        const std::lock_guard guard(writeMutex_);
        // Declared after the guard, so that when something throws the rollback runs while the
        // write lock is still held. The other writing methods rely on the same order.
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
        const std::uint64_t seq = storeEventLocked(vault.id, event);
        // `seq` may be returned only once this has succeeded; before that, the number could still
        // be rolled back.
        transaction.commit();
        dropOldEventsLocked(event.at);
        return seq;
    }

    void deleteVault(const std::string& id) override {
        const std::lock_guard guard(writeMutex_);
        sqlite::Query(write_.deleteVault).bind(id).run();
        // Erased after the delete and with the write lock still held. A load needs that lock, so
        // none can put the old list back in between.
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

    // Old devices go first, then this one is stored with `now`. A device that had itself passed
    // `forgetBefore` is thus removed and added again, and both steps hold or neither does.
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
        // The row's presence is the answer; its columns are not read.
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
            // The membership fills columns 0 to 5, so the vault begins at 6.
            out.emplace_back(readMembership(q), readVault(q, 6));
        }
        return out;
    }

    std::optional<Membership> findMembership(const std::string& vaultId, const std::string& userId) override {
        const auto reader = readers_.acquire();
        return findMembershipWith(reader->membership, vaultId, userId);
    }

    // Takes what is cached first, then loads the rest under the write lock. An empty list is still
    // a non-null pointer, so a vault without entries counts as cached. An id given twice gets one
    // key, because emplace leaves an existing one alone.
    std::unordered_map<std::string, EntryList>
    listEntriesForVaults(const std::vector<std::string>& vaultIds) override {
        std::unordered_map<std::string, EntryList> out;
        out.reserve(vaultIds.size());
        std::vector<std::string> missing;
        {
            // Released before the write lock is taken. Writers take writeMutex_ first and
            // cacheMutex_ second; waiting for writeMutex_ while holding this one could deadlock
            // with them.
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
            // Held for the whole loop, so no change falls between the loads of the missing vaults.
            const std::lock_guard guard(writeMutex_);
            for (const auto& id : missing) {
                out.emplace(id, loadEntriesLocked(id));
            }
        }
        return out;
    }

    using Repository::addEntry;
    using Repository::deleteEntry;
    using Repository::updateEntry;
    using Repository::updateVault;

    // Sealing and text-making come before the lock, so their failures leave nothing behind and
    // their cost does not hold up other writers. The cached copy is prepared next, then the row
    // and event are committed, and last the copy is published.
    std::uint64_t addEntry(const EntryRecord& entry, const VaultEvent& event) override {
        const sealed::Entry sealed = sealed::sealEntry(key_, entry);
        ListedEntryPtr made = listed(entry);
        const std::lock_guard guard(writeMutex_);
        // Appending at the end keeps creation order for an entry newer than those present. `made`
        // is moved only if the vault is cached, as the change is not called otherwise.
        EntryList changed = changedCopyLocked(
            entry.vaultId, [&](std::vector<ListedEntryPtr>& list) { list.push_back(std::move(made)); });
        sqlite::Transaction transaction(*db_);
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
        const std::uint64_t seq = storeEventLocked(entry.vaultId, event);
        transaction.commit();
        // Published only after the commit. If the transaction throws, the copy is dropped and the
        // cache still matches the database.
        putCachedLocked(entry.vaultId, std::move(changed));
        dropOldEventsLocked(event.at);
        return seq;
    }

    // Looks in the vault's cached list first and reads a single row only when the vault is not
    // cached. That read does not fill the cache, which would need the write lock.
    std::optional<EntryRecord> findEntry(const std::string& vaultId, const std::string& entryId) override {
        {
            const std::shared_lock cacheGuard(cacheMutex_);
            if (const auto cached = cache_.find(vaultId)) {
                for (const auto& entry : *cached) {
                    if (entry->record.id == entryId) {
                        return entry->record;
                    }
                }
                // A cached list holds the whole vault, so an id that is not in it does not exist
                // and the database need not be asked.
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

    // Follows the same steps as addEntry, but changes only name and the sealed fields of the row;
    // createdAt is not written.
    std::uint64_t updateEntry(const EntryRecord& entry, const VaultEvent& event) override {
        const sealed::Entry sealed = sealed::sealEntry(key_, entry);
        listed(entry); // refuses a value that could never be listed before it is stored
        const std::lock_guard guard(writeMutex_);
        // The text is made inside only when the vault is cached, which is why it was tried above
        // regardless.
        EntryList changed = changedCopyLocked(entry.vaultId, [&](std::vector<ListedEntryPtr>& list) {
            replaceListedEntry(list, entry, entryText_);
        });
        sqlite::Transaction transaction(*db_);
        sqlite::Query(write_.updateEntry)
            .bind(entry.name)
            .bindBlob(sealed.username)
            .bindBlob(sealed.password)
            .bindBlob(sealed.url)
            .bindBlob(sealed.notes)
            .bind(entry.vaultId)
            .bind(entry.id)
            .run();
        // No row had this vault and entry id. Returning without a commit rolls back, drops the
        // prepared copy and stores no event. The count must be read before storeEventLocked, whose
        // own writes would replace it.
        if (db_->changes() == 0) {
            return 0;
        }
        const std::uint64_t seq = storeEventLocked(entry.vaultId, event);
        transaction.commit();
        putCachedLocked(entry.vaultId, std::move(changed));
        dropOldEventsLocked(event.at);
        return seq;
    }

    // Nothing needs sealing or text here, so the work starts under the lock. If the id is unknown,
    // the copy equals the old list and is thrown away with the transaction.
    std::uint64_t deleteEntry(const std::string& vaultId, const std::string& entryId,
                              const VaultEvent& event) override {
        const std::lock_guard guard(writeMutex_);
        EntryList changed = changedCopyLocked(vaultId, [&](std::vector<ListedEntryPtr>& list) {
            std::erase_if(list, [&](const ListedEntryPtr& stored) { return stored->record.id == entryId; });
        });
        sqlite::Transaction transaction(*db_);
        sqlite::Query(write_.deleteEntry).bind(vaultId).bind(entryId).run();
        if (db_->changes() == 0) {
            return 0;
        }
        const std::uint64_t seq = storeEventLocked(vaultId, event);
        transaction.commit();
        putCachedLocked(vaultId, std::move(changed));
        dropOldEventsLocked(event.at);
        return seq;
    }

    // Under the write lock, so no change comes between the vault's number and its entries.
    std::optional<VaultSnapshot> vaultSnapshot(const std::string& vaultId) override {
        const std::lock_guard guard(writeMutex_);
        VaultSnapshot snapshot;
        {
            // Read through the write connection's own statement; the braces end the query before
            // the entries are loaded.
            sqlite::Query q(write_.vaultWithEventSeq);
            q.bind(vaultId);
            if (!q.next()) {
                return std::nullopt;
            }
            snapshot.vault = readVault(q, 0);
            // The seven vault columns end at 6, so the event number follows at 7.
            snapshot.eventSeq = static_cast<std::uint64_t>(q.integer(7));
        }
        // The cached list may serve here, because it is replaced under the same lock that is held
        // now and so matches the number just read. The records are copied out of it.
        snapshot.entries = entryRecords(loadEntriesLocked(vaultId));
        return snapshot;
    }

    std::optional<std::vector<VaultEvent>> eventsAfter(const std::string& vaultId,
                                                       std::uint64_t after) override {
        const std::lock_guard guard(writeMutex_);
        {
            // Tells a vault that is gone (nullopt) from one that merely has no newer events (an
            // empty list).
            sqlite::Query q(write_.vaultWithEventSeq);
            q.bind(vaultId);
            if (!q.next()) {
                return std::nullopt;
            }
        }
        std::vector<VaultEvent> out;
        sqlite::Query q(write_.eventsAfter);
        q.bind(vaultId).bind(static_cast<std::int64_t>(after));
        while (q.next()) {
            // Number and name are set before opening because the seal is bound to them; data stays
            // empty until openEvent fills it. The blob view is used up before the next step makes
            // it invalid. One event that fails its check throws and ends the whole call.
            out.push_back(sealed::openEvent(
                key_, vaultId,
                VaultEvent{static_cast<std::uint64_t>(q.integer(0)), q.text(1), {}, q.text(3), q.integer(4)},
                q.blob(2)));
        }
        return out;
    }

    void ping() override {
        const auto reader = readers_.acquire();
        sqlite::Query q(reader->ping);
        // The row does not matter: a database that cannot answer makes the step throw.
        q.next();
    }

    // One process uses the folder (the directory lock sees to it), so its memory is enough.
    CounterStore& counters() override { return *counters_; }

    std::optional<SharePassword> findSharePassword(const std::string& vaultId) override {
        const auto reader = readers_.acquire();
        return findSharePasswordWith(reader->sharePassword, vaultId);
    }

    // The expiry is part of what the value is bound to, so both are stored in one statement.
    // Changing the expiry alone would leave a password that no longer opens.
    void setSharePassword(const std::string& vaultId, const SharePassword& password) override {
        const std::string sealed = sealed::sealSharePassword(key_, vaultId, password);
        const std::lock_guard guard(writeMutex_);
        sqlite::Query(write_.setSharePassword).bind(vaultId).bindBlob(sealed).bind(password.expiresAt).run();
    }

    void clearSharePassword(const std::string& vaultId) override {
        const std::lock_guard guard(writeMutex_);
        sqlite::Query(write_.clearSharePassword).bind(vaultId).run();
    }

    // Each return before the commit rolls back and leaves the password usable. The write lock puts
    // joins in a row: if two users send the same password, the first consumes it and the second
    // finds none and gets WrongSharePassword. Lookups use the write connection's statements, so
    // they run inside this transaction.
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
                // An unknown vault gets the same answer as a wrong, expired or absent password.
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
        // With expiresAt 1000 the password still works at 999 and no longer at 1000. The sizes
        // must be equal before CRYPTO_memcmp, which reads that many bytes from both sides and
        // takes the same time wherever they differ.
        if (!shared || !current || current->expiresAt <= now ||
            current->value.size() != sharePassword.size() ||
            CRYPTO_memcmp(current->value.data(), sharePassword.data(), sharePassword.size()) != 0) {
            return JoinOutcome::WrongSharePassword;
        }
        // Consumed in the same transaction as the insert below, so if the membership cannot be
        // stored the password comes back with the rollback.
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
    // Needs writeMutex_ and an open transaction: the event under the vault's next number.
    std::uint64_t storeEventLocked(const std::string& vaultId, const VaultEvent& event) {
        // The overloads without an event pass an unnamed one, which ends here with 0.
        if (event.name.empty()) {
            return 0;
        }
        // A copy, because the caller's event is const and its own seq is ignored in favour of the
        // number drawn below.
        VaultEvent stored = event;
        {
            // Raises the vault's counter and returns the new value in one statement. The raise
            // belongs to the caller's transaction: if a vault at 4 is raised to 5 and the change
            // then fails, the next change gets 5 again, so no number is skipped.
            sqlite::Query q(write_.raiseEventSeq);
            q.bind(vaultId);
            if (!q.next()) {
                // There is no such vault, so there is no number and no event to store.
                return 0;
            }
            stored.seq = static_cast<std::uint64_t>(q.integer(0));
        }
        sqlite::Query(write_.insertEvent)
            .bind(vaultId)
            .bind(static_cast<std::int64_t>(stored.seq))
            .bind(stored.name)
            .bindBlob(sealed::sealEvent(key_, vaultId, stored))
            .bind(stored.originTokenHash)
            .bind(stored.at)
            .run();
        return stored.seq;
    }

    // Needs writeMutex_. Now and then, events past their retention go.
    void dropOldEventsLocked(std::int64_t now) {
        // With a last drop at 1,000,000, an event at 1,030,000 is 30,000 ms later and returns
        // here; one at 1,060,000 goes on and removes events from before 460,000. A change without
        // an event has `at` 0 and also returns here.
        if (now - lastEventDrop_ < eventDropEveryMs) {
            return;
        }
        lastEventDrop_ = now;
        sqlite::Query(write_.dropOldEvents).bind(now - eventRetentionMs).run();
    }

    // The statement is a parameter so that one helper serves several counts; a query without a row
    // counts as 0.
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
        // Works with a pooled reader's statement as well as the write connection's, so joinVault
        // can check inside its transaction.
        sqlite::Query q(statement);
        q.bind(vaultId).bind(userId);
        if (!q.next()) {
            return std::nullopt;
        }
        return readMembership(q);
    }

    // Not static like its neighbours, because opening the value needs key_. Expiry is returned and
    // not judged here.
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
            // The lock is held just for the look and later for the put, so cached listings go on
            // while this vault is read and decrypted.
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
                // Throws when a row fails its check or its text is refused; nothing is cached
                // then, and the next call reads the vault again.
                list->push_back(listed(readEntry(q)));
            }
        }
        const std::unique_lock cacheGuard(cacheMutex_);
        cache_.put(vaultId, list);
        // The caller shares ownership of the list, so it stays valid even after the cache lets go
        // of it.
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
        // Null travels on to putCachedLocked, which then does nothing. The vault stays uncached
        // and its next listing reads the changed rows from the database.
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
        // Swaps the pointer to the new list; readers that took the old one keep it unchanged until
        // they release it.
        cache_.put(vaultId, std::move(changed));
    }

    // Columns: id, vault_id, name, username, password, url, notes, created_at.
    EntryRecord readEntry(const sqlite::Query& q) const {
        // id and vaultId are filled in before openEntry, which builds each field's context from
        // them. The blobs are copied into strings because the views last only until the next step.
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

    // The order of these members matters. They are destroyed from the bottom up: readers and
    // prepared statements go before the connection, which SQLite would otherwise refuse to close,
    // and the folder lock goes last, when the database is no longer in use.
    std::unique_ptr<sqlite::DirectoryLock> lock_;
    std::unique_ptr<sqlite::Database> db_;
    DataKey key_;
    EntryTextMaker entryText_;
    // Guards the write connection, its statements and lastEventDrop_. When both mutexes are
    // needed, this one is taken first.
    std::mutex writeMutex_;
    sqlite::WriteStatements write_;
    sqlite::ReaderPool readers_;
    // Guards cache_ alone: shared for looking up, exclusive for put and erase, and those two also
    // require writeMutex_.
    std::shared_mutex cacheMutex_;
    EntryCache cache_;
    std::unique_ptr<CounterStore> counters_ = makeMemoryCounterStore();
    // Time of the last clean-up, taken from the events' own `at`. Starting at 0 makes the first
    // event with a present-day time trigger one.
    std::int64_t lastEventDrop_ = 0;
    // The least time between clean-ups. They run only after a change that carries an event, so in
    // a quiet store events can outlive their retention.
    static constexpr std::int64_t eventDropEveryMs = 60 * 1000;
};

} // namespace

namespace detail {

// Takes the migrations as a parameter, so a caller can open a store with other steps than the
// service's own. If a later stage throws, the objects made so far are released, the lock included.
std::unique_ptr<Repository> openSqliteRepository(const std::filesystem::path& dataDir,
                                                 std::span<const Migration> steps,
                                                 const StoreOptions& options) {
    sqlite::prepareDirectory(dataDir);
    // Taken before the database file is touched, so that two processes cannot create or migrate it
    // at once.
    auto lock = std::make_unique<sqlite::DirectoryLock>(dataDir);
    const auto dbFile = dataDir / "tessaly.db";
    // Has to come before the open below, which would otherwise create the file itself with
    // SQLite's default permissions.
    sqlite::createPrivateFile(dbFile);
    auto db = std::make_unique<sqlite::Database>(dbFile);
    sqlite::configure(*db);
    // Runs before the data key is opened, since the key's check value is kept in a table the
    // schema creates, and before the repository prepares its statements.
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

// Goes through the folder, the database and the data key in the order a start needs them and
// returns the first problem found, or an empty string. It creates and changes nothing of its own,
// and it does not take the folder lock.
std::string sqliteStoreProblem(const std::filesystem::path& dataDir, const StoreOptions& options) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Stays nullopt when there is no folder, no database or no stored check; a missing key file is
    // then no problem.
    std::optional<std::string> check;
    if (fs::exists(dataDir, ec)) {
        if (!fs::is_directory(dataDir, ec)) {
            return "the data folder " + dataDir.string() + " is not a folder";
        }
        // Execute permission on a folder is what allows opening files inside it, so it is needed
        // along with read and write.
        if (::access(dataDir.c_str(), R_OK | W_OK | X_OK) != 0) {
            return "the data folder " + dataDir.string() + " is not writable by this user";
        }
        const auto dbFile = dataDir / "tessaly.db";
        if (fs::exists(dbFile, ec)) {
            try {
                // Read-only, so looking cannot create the file or migrate it.
                sqlite::Database db(dbFile, sqlite::Database::ReadOnly{});
                std::int64_t version = 0;
                {
                    // The inner braces finish the query and statement before the next ones are
                    // prepared; both have to be gone before `db` closes.
                    sqlite::Statement statement(db, "PRAGMA user_version");
                    sqlite::Query query(statement);
                    version = query.next() ? query.integer(0) : 0;
                }
                // The number of steps serves as the newest version, as each step raises it by one.
                // With 5 steps, a database at 7 is refused, while one at 3 passes because a start
                // would migrate it.
                const auto latest = static_cast<std::int64_t>(detail::schemaMigrations().size());
                if (version > latest) {
                    return "the database " + dbFile.string() + " has schema version " +
                           std::to_string(version) + ", newer than this service's " + std::to_string(latest);
                }
                // At version 0 no migration has run, so the meta table need not exist and asking
                // for it would fail.
                if (version > 0) {
                    sqlite::Statement statement(db, "SELECT value FROM meta WHERE key = 'key_check'");
                    sqlite::Query query(statement);
                    if (query.next()) {
                        // Copied out, because the view ends with the query while `check` is needed
                        // after it.
                        check = std::string(query.blob(0));
                    }
                }
            } catch (const std::exception& e) {
                return e.what();
            }
        }
    } else {
        // A bare relative name such as "data" has no parent part, so the current folder is tested
        // instead.
        const fs::path parent = dataDir.has_parent_path() ? dataDir.parent_path() : fs::path(".");
        if (!fs::is_directory(parent, ec) || ::access(parent.c_str(), W_OK | X_OK) != 0) {
            return "the data folder " + dataDir.string() + " does not exist and cannot be made in " +
                   parent.string();
        }
    }
    // The same key path and access rule as openSqliteRepository uses; the two must stay alike, or
    // this would judge another file than the one a start loads.
    return sealed::dataKeyProblem(
        check, options.dataKeyFile.empty() ? dataDir / "data.key" : options.dataKeyFile,
        options.dataKeyFromServiceManager ? DataKey::Access::ServiceManager : DataKey::Access::OwnerOnly);
}

} // namespace tessaly::service
