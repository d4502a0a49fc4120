/*
 * Keeps users, sessions, vaults, memberships, entries and share passwords in SQLite, sealing entry
 * values and share passwords with key_ before they are written. openSqliteRepository sets up the
 * directory, lock, schema and key in a fixed order and hands them to SqliteRepository. Its public
 * methods do their database and cache work under mutex_, while the private helpers ending in
 * Locked expect it to be held already. Entry lists are read through EntryCache; a write changes
 * the database first and then swaps in an edited copy of the list, so lists handed out earlier
 * stay unchanged.
 */
#include "sqlite_repository.h"

#include "data_key.h"
#include "sqlite_db.h"
#include "sqlite_setup.h"

#include <mutex>
#include <openssl/crypto.h>

namespace tessaly::service {

namespace {

// Counts entries over all cached lists together, not vaults or bytes.
constexpr std::size_t maxCachedEntries = 250'000;

// The length makes joined values unambiguous: "ab" and "c" give "2:ab1:c", while "a" and "bc" give
// "1:a2:bc". Without it both would read "abc".
std::string lengthPrefixed(std::string_view text) {
    return std::to_string(text.size()) + ':' + std::string(text);
}

// Binds a sealed entry value to its vault, entry and field.
std::string entryContext(std::string_view vaultId, std::string_view entryId, std::string_view field) {
    // For field "url", vault "v1" and entry "e7" this gives "tessaly/entry/url/2:v12:e7". The same
    // text is needed to open the value again, so changing the format makes stored entries
    // unreadable.
    return "tessaly/entry/" + std::string(field) + '/' + lengthPrefixed(vaultId) + lengthPrefixed(entryId);
}

// Binds a sealed share password to its vault and expiry, so neither can be changed unnoticed.
std::string shareContext(std::string_view vaultId, std::int64_t expiresAt) {
    // The expiry comes last and needs no length of its own: vault "v1" and expiry 1000 give
    // "tessaly/share/2:v11000", where the 2 tells that the id ends after "v1".
    return "tessaly/share/" + lengthPrefixed(vaultId) + std::to_string(expiresAt);
}

// Decrypted entries per vault. Every change goes through this repository (the directory lock
// keeps other processes out), so the cache is updated with each write instead of expiring.
class EntryCache {
public:
    // Null means the vault is not cached. A cached vault without entries gives a pointer to an
    // empty list, and callers rely on the difference.
    EntryList find(const std::string& vaultId) const {
        const auto it = lists_.find(vaultId);
        return it == lists_.end() ? nullptr : it->second;
    }
    void put(const std::string& vaultId, EntryList list) {
        // Takes the old list's size out of count_ before the new one is added. It is also needed
        // because emplace() would not replace an existing key.
        erase(vaultId);
        // With 249,990 entries cached, a list of 20 would make 250,010, so everything is dropped
        // and count_ restarts at 20.
        if (count_ + list->size() > maxCachedEntries) {
            lists_.clear(); // crude, but bounded; the next listings refill what is in use
            count_ = 0;
        }
        count_ += list->size();
        lists_.emplace(vaultId, std::move(list));
    }
    void erase(const std::string& vaultId) {
        const auto it = lists_.find(vaultId);
        if (it != lists_.end()) {
            // The size has to be read before the list is erased, as the iterator is invalid
            // afterwards.
            count_ -= it->second->size();
            lists_.erase(it);
        }
    }

private:
    std::unordered_map<std::string, EntryList> lists_;
    // Sum of the sizes of all lists in lists_. It stays right only because a list is not changed
    // once it is in the map.
    std::size_t count_ = 0;
};

// The four entry fields that are stored encrypted, as blobs. The id, vault id, name and creation
// time are bound as they are.
struct SealedEntry {
    std::string username;
    std::string password;
    std::string url;
    std::string notes;
};

// readVault reads these by position, so a change here must be matched there and in
// membershipsByUser, which spells out the same columns with a "v." prefix.
constexpr const char* vaultColumns = "id, owner_id, name, icon, password_hash, share, created_at";

// The statements are made once and reused by every call, which is one reason calls must hold
// mutex_. The SQL names the current tables and columns, so the migrations have to run first.
// Column order in each SELECT is tied to the reader that picks values by index.
struct Statements {
    explicit Statements(sqlite::Database& db)
        : insertUser(db, "INSERT INTO users (id, email, password_hash, created_at) VALUES (?, ?, ?, ?)"),
          userByEmail(db, "SELECT id, email, password_hash, created_at FROM users WHERE email = ?"),
          userById(db, "SELECT id, email, password_hash, created_at FROM users WHERE id = ?"),
          insertSession(
              db, "INSERT INTO sessions (token_hash, user_id, device_hash, expires_at) VALUES (?, ?, ?, ?)"),
          sessionByHash(
              db, "SELECT token_hash, user_id, device_hash, expires_at FROM sessions WHERE token_hash = ?"),
          deleteSession(db, "DELETE FROM sessions WHERE token_hash = ?"),
          deleteExpiredSessions(db, "DELETE FROM sessions WHERE expires_at <= ?"),
          insertVault(db, "INSERT INTO vaults (id, owner_id, name, icon, password_hash, share, created_at) "
                          "VALUES (?, ?, ?, ?, ?, ?, ?)"),
          vaultById(db, std::string("SELECT ") + vaultColumns + " FROM vaults WHERE id = ?"),
          updateVault(db, "UPDATE vaults SET name = ?, icon = ?, password_hash = ?, share = ? WHERE id = ?"),
          deleteVault(db, "DELETE FROM vaults WHERE id = ?"),
          vaultsByOwner(db, std::string("SELECT ") + vaultColumns +
                                " FROM vaults WHERE owner_id = ? ORDER BY seq"),
          membershipsByUser(db, "SELECT m.id, m.vault_id, m.user_id, m.icon, m.password_hash, m.joined_at, "
                                "v.id, v.owner_id, v.name, v.icon, v.password_hash, v.share, v.created_at "
                                "FROM memberships m JOIN vaults v ON v.id = m.vault_id "
                                "WHERE m.user_id = ? ORDER BY m.seq"),
          membership(db, "SELECT id, vault_id, user_id, icon, password_hash, joined_at FROM memberships "
                         "WHERE vault_id = ? AND user_id = ?"),
          insertMembership(db,
                           "INSERT INTO memberships (id, vault_id, user_id, icon, password_hash, joined_at) "
                           "VALUES (?, ?, ?, ?, ?, ?)"),
          entriesByVault(db, "SELECT id, vault_id, name, username, password, url, notes, created_at "
                             "FROM entries WHERE vault_id = ? ORDER BY seq"),
          entryById(db, "SELECT id, vault_id, name, username, password, url, notes, created_at "
                        "FROM entries WHERE vault_id = ? AND id = ?"),
          insertEntry(db,
                      "INSERT INTO entries (id, vault_id, name, username, password, url, notes, created_at) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
          updateEntry(db, "UPDATE entries SET name = ?, username = ?, password = ?, url = ?, notes = ? "
                          "WHERE vault_id = ? AND id = ?"),
          deleteEntry(db, "DELETE FROM entries WHERE vault_id = ? AND id = ?"),
          sharePassword(db, "SELECT value, expires_at FROM share_passwords WHERE vault_id = ?"),
          setSharePassword(db, "INSERT INTO share_passwords (vault_id, value, expires_at) VALUES (?, ?, ?) "
                               "ON CONFLICT (vault_id) DO UPDATE SET value = excluded.value, "
                               "expires_at = excluded.expires_at"),
          clearSharePassword(db, "DELETE FROM share_passwords WHERE vault_id = ?"),
          vaultAccess(db, "SELECT owner_id, share FROM vaults WHERE id = ?") {}

    sqlite::Statement insertUser, userByEmail, userById;
    // deleteExpiredSessions uses <=, so a session whose expiry equals the given time is removed
    // too.
    sqlite::Statement insertSession, sessionByHash, deleteSession, deleteExpiredSessions;
    // updateVault leaves owner_id and created_at alone; changes to those fields in a VaultRecord
    // are not stored.
    sqlite::Statement insertVault, vaultById, updateVault, deleteVault, vaultsByOwner;
    // membershipsByUser joins the vaults table, so one query gives each membership together with
    // its vault.
    sqlite::Statement membershipsByUser, membership, insertMembership;
    // updateEntry and deleteEntry match on vault and entry id together, so an entry id paired with
    // the wrong vault changes nothing.
    sqlite::Statement entriesByVault, entryById, insertEntry, updateEntry, deleteEntry;
    // setSharePassword overwrites the row on conflict, so a vault has at most one share password
    // and setting a new one ends the old one.
    sqlite::Statement sharePassword, setSharePassword, clearSharePassword;
    sqlite::Statement vaultAccess;
};

User readUser(const sqlite::Query& q) {
    return User{q.text(0), q.text(1), q.text(2), q.integer(3)};
}

// first is the column where the vault begins: 0 for the vault queries, 6 in membershipsByUser,
// where six membership columns come before it. There the vault name is column 8.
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

// Works for both membership queries, because membershipsByUser puts the same six columns first.
Membership readMembership(const sqlite::Query& q) {
    return Membership{q.text(0), q.text(1), q.text(2), q.text(3), q.text(4), q.integer(5)};
}

// mutex_ is not recursive: a public method that called another one while holding it would
// deadlock. Shared steps therefore live in private helpers that do not lock, apart from findUser,
// which takes the lock for its two callers.
class SqliteRepository final : public Repository {
public:
    SqliteRepository(std::unique_ptr<sqlite::DirectoryLock> lock, std::unique_ptr<sqlite::Database> db,
                     DataKey key)
        : lock_(std::move(lock)), db_(std::move(db)), key_(std::move(key)), st_(*db_) {}

    ~SqliteRepository() override = default;

    bool createUser(const User& user) override {
        const std::lock_guard guard(mutex_);
        try {
            sqlite::Query q(st_.insertUser);
            q.bind(user.id).bind(user.email).bind(user.passwordHash).bind(user.createdAt).run();
        } catch (const sqlite::Error& e) {
            // The database's unique constraint decides, rather than a lookup beforehand, so there
            // is no gap between check and insert. Other errors go on to the caller.
            if (e.isUniqueViolation()) {
                return false;
            }
            throw;
        }
        return true;
    }

    std::optional<User> findUserByEmail(const std::string& email) override {
        // No lock is taken here, as findUser does that itself.
        return findUser(st_.userByEmail, email);
    }

    std::optional<User> findUserById(const std::string& id) override { return findUser(st_.userById, id); }

    void createSession(const Session& session) override {
        const std::lock_guard guard(mutex_);
        sqlite::Query q(st_.insertSession);
        q.bind(session.tokenHash).bind(session.userId).bind(session.deviceHash).bind(session.expiresAt).run();
    }

    std::optional<Session> findSession(const std::string& tokenHash) override {
        // The expiry is not compared here: an expired session is still returned while its row
        // exists, so the caller has to look at expiresAt.
        const std::lock_guard guard(mutex_);
        sqlite::Query q(st_.sessionByHash);
        q.bind(tokenHash);
        if (!q.next()) {
            return std::nullopt;
        }
        return Session{q.text(0), q.text(1), q.text(2), q.integer(3)};
    }

    void deleteSession(const std::string& tokenHash) override {
        const std::lock_guard guard(mutex_);
        sqlite::Query(st_.deleteSession).bind(tokenHash).run();
    }

    void deleteExpiredSessions(std::int64_t now) override {
        const std::lock_guard guard(mutex_);
        sqlite::Query(st_.deleteExpiredSessions).bind(now).run();
    }

    void createVault(const VaultRecord& vault) override {
        const std::lock_guard guard(mutex_);
        sqlite::Query q(st_.insertVault);
        // Values fill the placeholders in the order of the bind calls, so this order must follow
        // the column list of insertVault; the chain continues on the next line.
        q.bind(vault.id).bind(vault.ownerId).bind(vault.name).bind(vault.icon).bind(vault.passwordHash);
        q.bind(std::int64_t{vault.share ? 1 : 0}).bind(vault.createdAt).run();
    }

    std::optional<VaultRecord> findVault(const std::string& id) override {
        const std::lock_guard guard(mutex_);
        sqlite::Query q(st_.vaultById);
        q.bind(id);
        if (!q.next()) {
            return std::nullopt;
        }
        return readVault(q, 0);
    }

    void updateVault(const VaultRecord& vault) override {
        const std::lock_guard guard(mutex_);
        // Both statements take effect together; a failure in between cannot leave sharing off with
        // the share password still stored.
        sqlite::Transaction transaction(*db_);
        sqlite::Query(st_.updateVault)
            .bind(vault.name)
            .bind(vault.icon)
            .bind(vault.passwordHash)
            .bind(std::int64_t{vault.share ? 1 : 0})
            .bind(vault.id)
            .run();
        // A share password exists only while sharing is on, so switching sharing off can never
        // leave a password behind that still lets someone join.
        if (!vault.share) {
            sqlite::Query(st_.clearSharePassword).bind(vault.id).run();
        }
        transaction.commit();
    }

    void deleteVault(const std::string& id) override {
        const std::lock_guard guard(mutex_);
        sqlite::Query(st_.deleteVault).bind(id).run();
        // Without this, findEntry and listEntries would go on answering from the deleted vault's
        // list. It comes after the DELETE, so if that throws, the cache still matches the
        // database.
        cache_.erase(id);
    }

    std::vector<VaultRecord> listOwnedVaults(const std::string& userId) override {
        const std::lock_guard guard(mutex_);
        std::vector<VaultRecord> out;
        sqlite::Query q(st_.vaultsByOwner);
        q.bind(userId);
        while (q.next()) {
            out.push_back(readVault(q, 0));
        }
        return out;
    }

    std::vector<std::pair<Membership, VaultRecord>> listMemberships(const std::string& userId) override {
        const std::lock_guard guard(mutex_);
        std::vector<std::pair<Membership, VaultRecord>> out;
        sqlite::Query q(st_.membershipsByUser);
        q.bind(userId);
        while (q.next()) {
            // Both readers work on the same row: columns 0 to 5 are the membership, 6 to 12 the
            // vault.
            out.emplace_back(readMembership(q), readVault(q, 6));
        }
        return out;
    }

    std::optional<Membership> findMembership(const std::string& vaultId, const std::string& userId) override {
        const std::lock_guard guard(mutex_);
        return findMembershipLocked(vaultId, userId);
    }

    std::vector<EntryRecord> listEntries(const std::string& vaultId) override {
        const std::lock_guard guard(mutex_);
        // Copies the list, so the caller may change the result freely.
        return *entriesLocked(vaultId);
    }

    std::unordered_map<std::string, EntryList>
    listEntriesForVaults(const std::vector<std::string>& vaultIds) override {
        const std::lock_guard guard(mutex_);
        std::unordered_map<std::string, EntryList> out;
        out.reserve(vaultIds.size());
        for (const auto& id : vaultIds) {
            // Hands out the shared lists instead of copying them. A vault without entries gets an
            // empty list rather than no key, and a repeated id is kept once. One lock covers the
            // whole loop, so no write can fall between two vaults.
            out.emplace(id, entriesLocked(id));
        }
        return out;
    }

    void addEntry(const EntryRecord& entry) override {
        // Encryption is done before the lock is taken, so other calls do not wait for it.
        const SealedEntry sealed = seal(entry);
        const std::lock_guard guard(mutex_);
        sqlite::Query(st_.insertEntry)
            .bind(entry.id)
            .bind(entry.vaultId)
            .bind(entry.name)
            .bindBlob(sealed.username)
            .bindBlob(sealed.password)
            .bindBlob(sealed.url)
            .bindBlob(sealed.notes)
            .bind(entry.createdAt)
            .run();
        // A vault that is not cached stays that way: a list holding just the new entry would later
        // pass for the complete one.
        if (const auto cached = cache_.find(entry.vaultId)) {
            // The cached list is copied, not extended, because callers of listEntriesForVaults may
            // be reading it without the lock.
            auto copy = std::make_shared<std::vector<EntryRecord>>(*cached);
            copy->push_back(entry);
            cache_.put(entry.vaultId, std::move(copy));
        }
    }

    std::optional<EntryRecord> findEntry(const std::string& vaultId, const std::string& entryId) override {
        const std::lock_guard guard(mutex_);
        // A cached list is complete, so an entry not found in it does not exist and no query is
        // needed.
        if (const auto cached = cache_.find(vaultId)) {
            for (const auto& entry : *cached) {
                if (entry.id == entryId) {
                    return entry;
                }
            }
            return std::nullopt;
        }
        // Decrypts just the one row and leaves the cache alone; loading the whole vault is left to
        // the list methods.
        sqlite::Query q(st_.entryById);
        q.bind(vaultId).bind(entryId);
        if (!q.next()) {
            return std::nullopt;
        }
        return readEntry(q);
    }

    void updateEntry(const EntryRecord& entry) override {
        const SealedEntry sealed = seal(entry);
        const std::lock_guard guard(mutex_);
        sqlite::Query(st_.updateEntry)
            .bind(entry.name)
            .bindBlob(sealed.username)
            .bindBlob(sealed.password)
            .bindBlob(sealed.url)
            .bindBlob(sealed.notes)
            .bind(entry.vaultId)
            .bind(entry.id)
            .run();
        // Zero rows means this vault has no such entry, so the cached list is still right.
        // changes() refers to the latest write on the connection, so it has to be asked before
        // another statement writes and under the same lock.
        if (db_->changes() == 0) {
            return;
        }
        if (const auto cached = cache_.find(entry.vaultId)) {
            auto copy = std::make_shared<std::vector<EntryRecord>>(*cached);
            // createdAt is left out here just as in the UPDATE, so the cached entry keeps the
            // value the database has, whatever the caller passed.
            for (auto& stored : *copy) {
                if (stored.id == entry.id) {
                    stored.name = entry.name;
                    stored.username = entry.username;
                    stored.password = entry.password;
                    stored.url = entry.url;
                    stored.notes = entry.notes;
                }
            }
            cache_.put(entry.vaultId, std::move(copy));
        }
    }

    void deleteEntry(const std::string& vaultId, const std::string& entryId) override {
        const std::lock_guard guard(mutex_);
        sqlite::Query(st_.deleteEntry).bind(vaultId).bind(entryId).run();
        if (db_->changes() == 0) {
            return;
        }
        if (const auto cached = cache_.find(vaultId)) {
            // Builds the new list from the entries that stay, in their old order, and leaves the
            // old list intact for those still reading it.
            auto copy = std::make_shared<std::vector<EntryRecord>>();
            copy->reserve(cached->size());
            for (const auto& stored : *cached) {
                if (stored.id != entryId) {
                    copy->push_back(stored);
                }
            }
            cache_.put(vaultId, std::move(copy));
        }
    }

    std::optional<SharePassword> findSharePassword(const std::string& vaultId) override {
        const std::lock_guard guard(mutex_);
        return findSharePasswordLocked(vaultId);
    }

    void setSharePassword(const std::string& vaultId, const SharePassword& password) override {
        // The expiry is part of the sealing context, so a new expiry needs the value sealed again;
        // changing the column alone would make it unreadable.
        const std::string sealed = key_.seal(password.value, shareContext(vaultId, password.expiresAt));
        const std::lock_guard guard(mutex_);
        sqlite::Query(st_.setSharePassword).bind(vaultId).bindBlob(sealed).bind(password.expiresAt).run();
    }

    void clearSharePassword(const std::string& vaultId) override {
        const std::lock_guard guard(mutex_);
        sqlite::Query(st_.clearSharePassword).bind(vaultId).run();
    }

    JoinOutcome joinVault(const std::string& vaultId, const std::string& sharePassword, std::int64_t now,
                          const Membership& membership) override {
        // The lock and transaction span both the check and the writes. Of two callers with the
        // same share password, the second finds it already cleared and gets WrongSharePassword.
        const std::lock_guard guard(mutex_);
        sqlite::Transaction transaction(*db_);
        std::string ownerId;
        bool shared = false;
        {
            // The values are copied out and the query ends with this block, before the next
            // statements run.
            sqlite::Query q(st_.vaultAccess);
            q.bind(vaultId);
            if (!q.next()) {
                // An unknown vault gets the same answer as a wrong password, so the outcome does
                // not tell whether the id exists.
                return JoinOutcome::WrongSharePassword;
            }
            ownerId = q.text(0);
            shared = q.integer(1) != 0;
        }
        // The owner already has the vault; treated like a second join.
        if (ownerId == membership.userId || findMembershipLocked(vaultId, membership.userId)) {
            // Decided before the password is looked at, so an owner or member who tries again does
            // not use it up.
            return JoinOutcome::AlreadyMember;
        }
        const auto current = findSharePasswordLocked(vaultId);
        // The order matters: current is tested before it is dereferenced, and the sizes must match
        // because CRYPTO_memcmp reads the same number of bytes from both. Its running time does
        // not depend on where they differ. A password with expiresAt 1000 is already refused at
        // now 1000.
        if (!shared || !current || current->expiresAt <= now ||
            current->value.size() != sharePassword.size() ||
            CRYPTO_memcmp(current->value.data(), sharePassword.data(), sharePassword.size()) != 0) {
            return JoinOutcome::WrongSharePassword;
        }
        // A share password admits one member. Clearing it in the same transaction as the insert
        // means a failed insert does not use it up.
        sqlite::Query(st_.clearSharePassword).bind(vaultId).run();
        sqlite::Query(st_.insertMembership)
            .bind(membership.id)
            .bind(vaultId)
            .bind(membership.userId)
            .bind(membership.icon)
            .bind(membership.passwordHash)
            .bind(membership.joinedAt)
            .run();
        // The early returns above come before the first write, so they have nothing to commit.
        transaction.commit();
        return JoinOutcome::Joined;
    }

private:
    std::optional<User> findUser(sqlite::Statement& statement, const std::string& key) {
        const std::lock_guard guard(mutex_);
        sqlite::Query q(statement);
        q.bind(key);
        if (!q.next()) {
            return std::nullopt;
        }
        return readUser(q);
    }

    std::optional<Membership> findMembershipLocked(const std::string& vaultId, const std::string& userId) {
        sqlite::Query q(st_.membership);
        q.bind(vaultId).bind(userId);
        if (!q.next()) {
            return std::nullopt;
        }
        return readMembership(q);
    }

    std::optional<SharePassword> findSharePasswordLocked(const std::string& vaultId) {
        sqlite::Query q(st_.sharePassword);
        q.bind(vaultId);
        if (!q.next()) {
            return std::nullopt;
        }
        const std::int64_t expiresAt = q.integer(1);
        // The context is rebuilt from the row's own expiry. If a value was sealed for 1000 and the
        // column now says 2000, the contexts differ, open() gives nothing and the call throws
        // rather than reporting that no password is set.
        auto value = key_.open(q.blob(0), shareContext(vaultId, expiresAt));
        if (!value) {
            throw CorruptRecordError("the share password of vault " + vaultId + " fails its integrity check");
        }
        return SharePassword{std::move(*value), expiresAt};
    }

    // Returns the cached list or loads and decrypts the whole vault. The result is not null: a
    // vault without entries, or an unknown id, gives an empty list that is cached as well.
    EntryList entriesLocked(const std::string& vaultId) {
        if (auto cached = cache_.find(vaultId)) {
            return cached;
        }
        auto list = std::make_shared<std::vector<EntryRecord>>();
        {
            sqlite::Query q(st_.entriesByVault);
            q.bind(vaultId);
            while (q.next()) {
                list->push_back(readEntry(q));
            }
        }
        // Stored once all rows are read. If one entry fails its integrity check, the exception
        // leaves the cache without a partial list.
        cache_.put(vaultId, list);
        return list;
    }

    // Each field has its own context, so a sealed password moved into the url column would not
    // open. The field names must equal those readEntry uses.
    SealedEntry seal(const EntryRecord& entry) const {
        return SealedEntry{key_.seal(entry.username, entryContext(entry.vaultId, entry.id, "username")),
                           key_.seal(entry.password, entryContext(entry.vaultId, entry.id, "password")),
                           key_.seal(entry.url, entryContext(entry.vaultId, entry.id, "url")),
                           key_.seal(entry.notes, entryContext(entry.vaultId, entry.id, "notes"))};
    }

    // Columns: id, vault_id, name, username, password, url, notes, created_at.
    EntryRecord readEntry(const sqlite::Query& q) const {
        EntryRecord entry;
        // id and vaultId have to be set before the first openField call, which builds the context
        // from them.
        entry.id = q.text(0);
        entry.vaultId = q.text(1);
        entry.name = q.text(2);
        entry.username = openField(q, 3, entry, "username");
        entry.password = openField(q, 4, entry, "password");
        entry.url = openField(q, 5, entry, "url");
        entry.notes = openField(q, 6, entry, "notes");
        entry.createdAt = q.integer(7);
        return entry;
    }

    std::string openField(const sqlite::Query& q, int column, const EntryRecord& entry,
                          std::string_view field) const {
        auto value = key_.open(q.blob(column), entryContext(entry.vaultId, entry.id, field));
        // The message names the entry, vault and field but not the stored value.
        if (!value) {
            throw CorruptRecordError("entry " + entry.id + " of vault " + entry.vaultId + ": the stored " +
                                     std::string(field) + " fails its integrity check");
        }
        return std::move(*value);
    }

    // Declared first and so destroyed last: the directory stays locked until the statements and
    // the database are gone.
    std::unique_ptr<sqlite::DirectoryLock> lock_;
    std::unique_ptr<sqlite::Database> db_;
    DataKey key_;
    // Guards st_, cache_ and the use of db_. key_ is also used outside it, for sealing.
    std::mutex mutex_;
    // Must stay below db_: it is built from *db_, and members are destroyed in reverse order, so
    // the statements go before their database.
    Statements st_;
    EntryCache cache_;
};

} // namespace

namespace detail {

std::unique_ptr<Repository> openSqliteRepository(const std::filesystem::path& dataDir,
                                                 std::span<const Migration> steps) {
    sqlite::prepareDirectory(dataDir);
    // Taken before the database is created or migrated, so two processes cannot do that to the
    // same directory at once.
    auto lock = std::make_unique<sqlite::DirectoryLock>(dataDir);
    const auto dbFile = dataDir / "tessaly.db";
    // Made before SQLite opens it, as SQLite would otherwise create the file itself with its
    // default permissions.
    sqlite::createPrivateFile(dbFile);
    auto db = std::make_unique<sqlite::Database>(dbFile);
    sqlite::configure(*db);
    // Has to come before the repository is built, since its statements refer to the migrated
    // schema.
    sqlite::migrate(*db, steps);
    DataKey key = sqlite::openDataKey(*db, dataDir / "data.key");
    // The repository takes over the lock, database and key. If an earlier step throws, the locals
    // are released in reverse order, the database before the lock.
    return std::make_unique<SqliteRepository>(std::move(lock), std::move(db), std::move(key));
}

} // namespace detail

std::unique_ptr<Repository> openSqliteRepository(const std::filesystem::path& dataDir) {
    // Uses the regular schema steps; the detail overload accepts a different list of migrations.
    return detail::openSqliteRepository(dataDir, detail::schemaMigrations());
}

} // namespace tessaly::service
