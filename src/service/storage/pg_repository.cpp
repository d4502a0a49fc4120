/*
 * Keeps users, sessions, vaults, entries, memberships and events in PostgreSQL for several service
 * instances at once. Opening migrates the schema and checks the data key on a connection of its
 * own, then builds the repository around a pool. A change to entries raises the vault's version
 * first, writes its rows and event, commits, and only then adjusts the cached list. Reads compare
 * the database's version with the cached one and load what differs. Notifications sent within the
 * transactions tell the other instances what changed.
 */
#include "service/storage/pg_repository.h"

#include "service/storage/entry_cache.h"
#include "service/storage/pg_change_watch.h"
#include "service/storage/pg_counters.h"
#include "service/storage/sealed_records.h"

#include <atomic>
#include <mutex>
#include <openssl/crypto.h>
#include <shared_mutex>

namespace tessaly::service {

namespace {

// A method keeps one lease until its work is done, so a ninth caller at the same time waits. Code
// that holds a lease must not ask for a second one: eight such callers could wait for each other
// for ever. The helpers that take a Connection exist for this.
constexpr std::size_t poolSize = 8;

// Taken while the schema is migrated and the data key checked, so that instances starting
// together do not both do it. Any constant works as long as it is always the same one.
constexpr std::int64_t setupLockId = 0x7465'7373'616c'7901;

// Runs once per database, after which its number is recorded and it is skipped, so a change to the
// schema needs a further step and not an edit here. The seq columns give lists a stable order that
// does not depend on ids or clock times. Foreign keys cascade: deleting a vault also takes its
// entries, memberships and share password.
constexpr std::string_view schemaVersion1 = R"sql(
CREATE TABLE meta (
    key TEXT PRIMARY KEY,
    value BYTEA NOT NULL
);

CREATE TABLE users (
    id TEXT PRIMARY KEY,
    email TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL,
    created_at BIGINT NOT NULL,
    entry_count BIGINT NOT NULL DEFAULT 0
);

CREATE TABLE sessions (
    token_hash TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    device_hash TEXT NOT NULL,
    expires_at BIGINT NOT NULL
);
CREATE INDEX sessions_by_user ON sessions(user_id);
CREATE INDEX sessions_by_expiry ON sessions(expires_at);

-- entries_version rises with every change to the vault's entries: instances compare it with
-- the version of the entries they cached.
CREATE TABLE vaults (
    seq BIGINT GENERATED ALWAYS AS IDENTITY UNIQUE,
    id TEXT PRIMARY KEY,
    owner_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    icon TEXT NOT NULL,
    password_hash TEXT NOT NULL,
    share BOOLEAN NOT NULL DEFAULT false,
    created_at BIGINT NOT NULL,
    entries_version BIGINT NOT NULL DEFAULT 0
);
CREATE INDEX vaults_by_owner ON vaults(owner_id, seq);

-- username, password, url and notes hold AES-256-GCM sealed values.
CREATE TABLE entries (
    seq BIGINT GENERATED ALWAYS AS IDENTITY UNIQUE,
    id TEXT PRIMARY KEY,
    vault_id TEXT NOT NULL REFERENCES vaults(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    username BYTEA NOT NULL,
    password BYTEA NOT NULL,
    url BYTEA NOT NULL,
    notes BYTEA NOT NULL,
    created_at BIGINT NOT NULL
);
CREATE INDEX entries_by_vault ON entries(vault_id, seq);

CREATE TABLE memberships (
    seq BIGINT GENERATED ALWAYS AS IDENTITY UNIQUE,
    id TEXT PRIMARY KEY,
    vault_id TEXT NOT NULL REFERENCES vaults(id) ON DELETE CASCADE,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    icon TEXT NOT NULL,
    password_hash TEXT NOT NULL,
    joined_at BIGINT NOT NULL,
    UNIQUE (vault_id, user_id)
);
CREATE INDEX memberships_by_user ON memberships(user_id, seq);

-- value is sealed: the owner is shown it while it is valid, so it cannot be a one-way hash.
CREATE TABLE share_passwords (
    vault_id TEXT PRIMARY KEY REFERENCES vaults(id) ON DELETE CASCADE,
    value BYTEA NOT NULL,
    expires_at BIGINT NOT NULL
);

CREATE TABLE known_devices (
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    device_hash TEXT NOT NULL,
    last_seen_at BIGINT NOT NULL,
    PRIMARY KEY (user_id, device_hash)
);

-- Entry counts for quotas, kept by triggers so that checking one costs a single row. A vault's
-- entries leave the count before the vault goes: once it has, the cascaded deletes find no owner.
CREATE FUNCTION count_entry() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP = 'INSERT' THEN
        UPDATE users SET entry_count = entry_count + 1
        WHERE id = (SELECT owner_id FROM vaults WHERE id = NEW.vault_id);
        RETURN NEW;
    END IF;
    UPDATE users SET entry_count = entry_count - 1
    WHERE id = (SELECT owner_id FROM vaults WHERE id = OLD.vault_id);
    RETURN OLD;
END $$;
CREATE TRIGGER entry_counted AFTER INSERT OR DELETE ON entries
    FOR EACH ROW EXECUTE FUNCTION count_entry();

CREATE FUNCTION uncount_vault_entries() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    UPDATE users SET entry_count = entry_count - (SELECT COUNT(*) FROM entries WHERE vault_id = OLD.id)
    WHERE id = OLD.owner_id;
    RETURN OLD;
END $$;
CREATE TRIGGER vault_entries_uncounted BEFORE DELETE ON vaults
    FOR EACH ROW EXECUTE FUNCTION uncount_vault_entries();
)sql";

// Live events: each change's event under the vault's next number, kept a while for instances
// whose channels missed it (data sealed); the rate-limit counters that every instance counts in.
constexpr std::string_view schemaVersion2 = R"sql(
ALTER TABLE vaults ADD COLUMN event_seq BIGINT NOT NULL DEFAULT 0;
CREATE TABLE vault_events (
    vault_id TEXT NOT NULL REFERENCES vaults(id) ON DELETE CASCADE,
    seq BIGINT NOT NULL,
    name TEXT NOT NULL,
    data BYTEA NOT NULL,
    origin TEXT NOT NULL,
    at BIGINT NOT NULL,
    PRIMARY KEY (vault_id, seq)
);
CREATE INDEX vault_events_by_time ON vault_events(at);

CREATE TABLE rate_counters (
    key BYTEA PRIMARY KEY,
    value BYTEA NOT NULL,
    expires_at BIGINT NOT NULL
);
CREATE INDEX rate_counters_by_expiry ON rate_counters(expires_at);
)sql";

// Each step's number must be its position plus one, which `migrate` checks. New steps go at the
// end; the length of this array is also the newest schema version this service accepts.
constexpr detail::Migration migrations[] = {{1, schemaVersion1}, {2, schemaVersion2}};

// Notification channels; fixed names, never built from outside input.
constexpr const char* vaultEventsChannel = "tessaly_vault_events";
constexpr const char* sessionsChannel = "tessaly_sessions";

// How often each instance drops what has expired (events past their retention, counters).
constexpr std::int64_t dropExpiredEveryMs = 60 * 1000;

// Runs `drop` when `every` ms have passed since the last time, on one thread at a time.
template <typename Drop> void nowAndThen(std::atomic<std::int64_t>& last, std::int64_t now, Drop&& drop) {
    // With the last run at 100000, a call at 159999 returns and one at 160000 runs. The exchange
    // fails for a thread that another one overtook, so a single thread goes on. The time is moved
    // before `drop` runs, so if that throws, the next attempt comes after a full interval.
    std::int64_t before = last.load();
    if (now - before < dropExpiredEveryMs || !last.compare_exchange_strong(before, now)) {
        return;
    }
    drop();
}

// The order is fixed by the offsets in readVault. These are seven columns, so whatever a query
// adds after them starts at 7, as in vaultSnapshot.
constexpr const char* vaultColumns = "id, owner_id, name, icon, password_hash, share, created_at";

// `first` is the column where the vault's columns begin: 0 when they lead the row, 6 in
// listMemberships, where the membership's six columns come before them.
VaultRecord readVault(const pg::Result& r, int row, int first) {
    VaultRecord v;
    v.id = r.text(row, first);
    v.ownerId = r.text(row, first + 1);
    v.name = r.text(row, first + 2);
    v.icon = r.text(row, first + 3);
    v.passwordHash = r.text(row, first + 4);
    v.share = r.boolean(row, first + 5);
    v.createdAt = r.integer(row, first + 6);
    return v;
}

// Expects id, vault_id, user_id, icon, password_hash and joined_at from column 0 on; both queries
// that use it select them in this order.
Membership readMembership(const pg::Result& r, int row) {
    return Membership{r.text(row, 0), r.text(row, 1), r.text(row, 2),
                      r.text(row, 3), r.text(row, 4), r.integer(row, 5)};
}

// Must run inside an open transaction, since SAVEPOINT is refused outside one, and under the setup
// lock. A database at version 1 with two steps known skips the first, runs the second and records
// 2; an empty one runs both.
void migrate(pg::Connection& db, std::span<const detail::Migration> steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].version != static_cast<int>(i) + 1) {
            throw std::logic_error("schema migrations must be numbered 1, 2, ... in order");
        }
    }
    const auto latest = static_cast<std::int64_t>(steps.size());
    db.exec("CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, applied_at "
            "TIMESTAMPTZ NOT NULL DEFAULT now())");
    const auto current =
        db.exec("SELECT COALESCE(MAX(version), 0)::BIGINT FROM schema_migrations").integer(0, 0);
    // Refused before any step runs, as this service does not know what a later schema has changed.
    if (current > latest) {
        throw std::runtime_error("the database has schema version " + std::to_string(current) +
                                 ", newer than this service's " + std::to_string(latest) +
                                 "; run a newer tessaly-service");
    }
    for (const auto& step : steps) {
        if (step.version <= current) {
            continue;
        }
        // The script and the row that records it belong to the same transaction, so a version is
        // never recorded without its tables. An error leaves through the caller's transaction,
        // which rolls back the earlier steps of this run as well.
        try {
            db.exec("SAVEPOINT migration");
            db.script(step.sql);
            db.exec("INSERT INTO schema_migrations (version) VALUES ($1::INTEGER)",
                    pg::Params().integer(step.version));
            db.exec("RELEASE SAVEPOINT migration");
        } catch (const std::exception& e) {
            throw std::runtime_error("schema migration to version " + std::to_string(step.version) +
                                     " failed: " + e.what());
        }
    }
}

// Connections come from the pool; whatever a lost connection interrupted fails to the caller,
// and the connection is made anew before it is used again.
class PostgresRepository final : public Repository {
public:
    // No connection is made here; the pool makes the first one when a method asks for it. The
    // counters share this pool, so their updates compete for the same eight connections.
    PostgresRepository(const pg::ConnectionSettings& settings, DataKey key, const StoreOptions& options)
        : settings_(settings), pool_(settings, poolSize), key_(std::move(key)), entryText_(options.entryText),
          cache_(options.entryCacheBytes), counters_(pool_) {}

    using Repository::addEntry;
    using Repository::deleteEntry;
    using Repository::updateEntry;
    using Repository::updateVault;

    bool createUser(const User& user) override {
        try {
            db()->exec(
                "INSERT INTO users (id, email, password_hash, created_at) VALUES ($1, $2, $3, $4)",
                pg::Params().text(user.id).text(user.email).text(user.passwordHash).integer(user.createdAt));
        } catch (const pg::Error& e) {
            // The table's unique constraints decide, not a lookup beforehand, so two registrations
            // of one address at the same moment cannot both succeed. A repeated id also counts as
            // a unique violation and gives false; other errors go on to the caller.
            if (e.isUniqueViolation()) {
                return false;
            }
            throw;
        }
        return true;
    }

    // The columns must stay in the order findUser reads them. The address is compared as it is
    // given, with no change of case here.
    std::optional<User> findUserByEmail(const std::string& email) override {
        return findUser("SELECT id, email, password_hash, created_at FROM users WHERE email = $1", email);
    }

    std::optional<User> findUserById(const std::string& id) override {
        return findUser("SELECT id, email, password_hash, created_at FROM users WHERE id = $1", id);
    }

    void createSession(const Session& session) override {
        db()->exec(
            "INSERT INTO sessions (token_hash, user_id, device_hash, expires_at) VALUES ($1, $2, $3, $4)",
            pg::Params()
                .text(session.tokenHash)
                .text(session.userId)
                .text(session.deviceHash)
                .integer(session.expiresAt));
    }

    // Expiry is not part of the query: an expired session is still found until
    // deleteExpiredSessions removes it, so the caller has to look at expiresAt.
    std::optional<Session> findSession(const std::string& tokenHash) override {
        const auto r = db()->exec(
            "SELECT token_hash, user_id, device_hash, expires_at FROM sessions WHERE token_hash = $1",
            pg::Params().text(tokenHash));
        if (r.rows() == 0) {
            return std::nullopt;
        }
        return Session{r.text(0, 0), r.text(0, 1), r.text(0, 2), r.integer(0, 3)};
    }

    // Every instance closes the live channels opened with the session.
    void deleteSession(const std::string& tokenHash) override {
        // Deleting and notifying are one statement, so they take effect together. An unknown token
        // hash leaves `gone` empty and sends nothing. The payload is the bare token hash, which
        // watchChanges hands on as it is.
        db()->exec(
            (std::string("WITH gone AS (DELETE FROM sessions WHERE token_hash = $1 RETURNING token_hash) "
                         "SELECT pg_notify('") +
             sessionsChannel + "', token_hash) FROM gone")
                .c_str(),
            pg::Params().text(tokenHash));
    }

    // A session whose expires_at equals `now` is already expired and goes too. No notification is
    // sent for these rows.
    void deleteExpiredSessions(std::int64_t now) override {
        db()->exec("DELETE FROM sessions WHERE expires_at <= $1", pg::Params().integer(now));
    }

    void rememberDevice(const std::string& userId, const std::string& deviceHash, std::int64_t now,
                        std::int64_t forgetBefore) override {
        const auto conn = db();
        // Clearing this user's old devices and recording the present one succeed or fail together.
        // A device last seen exactly at `forgetBefore` is kept, and one that is already known just
        // gets the new time.
        pg::Transaction transaction(*conn);
        conn->exec("DELETE FROM known_devices WHERE user_id = $1 AND last_seen_at < $2",
                   pg::Params().text(userId).integer(forgetBefore));
        conn->exec("INSERT INTO known_devices (user_id, device_hash, last_seen_at) VALUES ($1, $2, $3) "
                   "ON CONFLICT (user_id, device_hash) DO UPDATE SET last_seen_at = excluded.last_seen_at",
                   pg::Params().text(userId).text(deviceHash).integer(now));
        transaction.commit();
    }

    bool isKnownDevice(const std::string& userId, const std::string& deviceHash,
                       std::int64_t since) override {
        // The bound is inclusive: a device last seen exactly at `since` still counts as known.
        return db()->exec("SELECT 1 FROM known_devices WHERE user_id = $1 AND device_hash = $2 AND "
                          "last_seen_at >= $3",
                          pg::Params().text(userId).text(deviceHash).integer(since))
                   .rows() > 0;
    }

    void createVault(const VaultRecord& vault) override {
        // entries_version and event_seq are left to their default of 0, so the first change to the
        // entries makes version 1 and the first event gets number 1. An owner that does not exist
        // fails on the foreign key.
        db()->exec("INSERT INTO vaults (id, owner_id, name, icon, password_hash, share, created_at) "
                   "VALUES ($1, $2, $3, $4, $5, $6, $7)",
                   pg::Params()
                       .text(vault.id)
                       .text(vault.ownerId)
                       .text(vault.name)
                       .text(vault.icon)
                       .text(vault.passwordHash)
                       .boolean(vault.share)
                       .integer(vault.createdAt));
    }

    std::optional<VaultRecord> findVault(const std::string& id) override {
        const auto r =
            db()->exec((std::string("SELECT ") + vaultColumns + " FROM vaults WHERE id = $1").c_str(),
                       pg::Params().text(id));
        if (r.rows() == 0) {
            return std::nullopt;
        }
        return readVault(r, 0, 0);
    }

    std::uint64_t updateVault(const VaultRecord& vault, const VaultEvent& event) override {
        const auto conn = db();
        pg::Transaction transaction(*conn);
        // An event without a name adds 0 to event_seq and is not stored. From 7, a named event
        // becomes number 8, which is returned; without a name, or when the vault does not exist,
        // the answer is 0. entries_version stays as it is, so cached entry lists remain valid.
        const auto r = conn->exec("UPDATE vaults SET name = $1, icon = $2, password_hash = $3, share = $4, "
                                  "event_seq = event_seq + $6 WHERE id = $5 RETURNING event_seq",
                                  pg::Params()
                                      .text(vault.name)
                                      .text(vault.icon)
                                      .text(vault.passwordHash)
                                      .boolean(vault.share)
                                      .text(vault.id)
                                      .integer(event.name.empty() ? 0 : 1));
        std::uint64_t seq = 0;
        if (r.rows() > 0 && !event.name.empty()) {
            seq = static_cast<std::uint64_t>(r.integer(0, 0));
            storeEvent(*conn, vault.id, event, seq);
        }
        // A share password exists only while sharing is on, so switching sharing off can never
        // leave a password behind that still lets someone join.
        if (!vault.share) {
            conn->exec("DELETE FROM share_passwords WHERE vault_id = $1", pg::Params().text(vault.id));
        }
        transaction.commit();
        // Comes after the commit so that clearing old events does not lengthen the time the
        // vault's row is locked.
        dropOldEvents(*conn, event.at);
        return seq;
    }

    // Every instance hears of it, under a number past the vault's last event, and finds it gone.
    void deleteVault(const std::string& id) override {
        {
            const auto conn = db();
            pg::Transaction transaction(*conn);
            const auto r =
                conn->exec("DELETE FROM vaults WHERE id = $1 RETURNING event_seq", pg::Params().text(id));
            // An id that matched no row notifies nobody. The number goes out only in the
            // notification, since the vault's stored events were deleted with it: a vault at event
            // 7 is announced as 8.
            if (r.rows() > 0) {
                notifyVault(*conn, id, static_cast<std::uint64_t>(r.integer(0, 0)) + 1);
            }
            transaction.commit();
        }
        // The block above has ended, so its connection is back in the pool before this thread
        // waits for the cache. Erasing after the commit means a failed delete leaves the cached
        // list alone.
        const std::unique_lock cacheGuard(cacheMutex_);
        cache_.erase(id);
    }

    std::vector<VaultRecord> listOwnedVaults(const std::string& userId) override {
        const auto r = db()->exec(
            (std::string("SELECT ") + vaultColumns + " FROM vaults WHERE owner_id = $1 ORDER BY seq").c_str(),
            pg::Params().text(userId));
        std::vector<VaultRecord> out;
        // Reserving is only a saving; a user without vaults gets an empty vector.
        out.reserve(static_cast<std::size_t>(r.rows()));
        for (int row = 0; row < r.rows(); ++row) {
            out.push_back(readVault(r, row, 0));
        }
        return out;
    }

    std::size_t countOwnedVaults(const std::string& userId) override {
        // COUNT(*) always gives a row, so an unknown user counts as 0.
        return countOf("SELECT COUNT(*) FROM vaults WHERE owner_id = $1", userId);
    }

    std::size_t countOwnedEntries(const std::string& userId) override {
        // Reads the number the triggers keep instead of counting rows: an owner with 5 entries who
        // deletes a vault holding 3 of them is left with 2. An unknown user gives no row, which
        // countOf turns into 0.
        return countOf("SELECT entry_count FROM users WHERE id = $1", userId);
    }

    std::vector<std::pair<Membership, VaultRecord>> listMemberships(const std::string& userId) override {
        const auto r = db()->exec(
            "SELECT m.id, m.vault_id, m.user_id, m.icon, m.password_hash, m.joined_at, "
            "v.id, v.owner_id, v.name, v.icon, v.password_hash, v.share, v.created_at "
            "FROM memberships m JOIN vaults v ON v.id = m.vault_id WHERE m.user_id = $1 ORDER BY m.seq",
            pg::Params().text(userId));
        std::vector<std::pair<Membership, VaultRecord>> out;
        out.reserve(static_cast<std::size_t>(r.rows()));
        for (int row = 0; row < r.rows(); ++row) {
            // Both tables have columns named id, icon and password_hash, so they are told apart by
            // position alone: 0 to 5 for the membership, 6 to 12 for the vault. Changing the
            // select list means changing these offsets.
            out.emplace_back(readMembership(r, row), readVault(r, row, 6));
        }
        return out;
    }

    std::optional<Membership> findMembership(const std::string& vaultId, const std::string& userId) override {
        return findMembershipWith(*db(), vaultId, userId);
    }

    // One query for the versions of every vault asked for; the lists whose cached version is
    // behind (or that are not cached) are then read in one more, in one snapshot with their
    // versions.
    std::unordered_map<std::string, EntryList>
    listEntriesForVaults(const std::vector<std::string>& vaultIds) override {
        // Every id asked for gets an entry in the result. A vault that does not exist has an empty
        // list, just like one without entries, so callers cannot tell the two apart here.
        std::unordered_map<std::string, EntryList> out;
        if (vaultIds.empty()) {
            return out;
        }
        const auto conn = db();
        std::unordered_map<std::string, std::int64_t> versions;
        {
            const auto r = conn->exec("SELECT id, entries_version FROM vaults WHERE id = ANY($1)",
                                      pg::Params().textArray(vaultIds));
            for (int row = 0; row < r.rows(); ++row) {
                versions.emplace(r.text(row, 0), r.integer(row, 1));
            }
        }
        static const EntryList none = std::make_shared<const std::vector<ListedEntryPtr>>();
        std::vector<std::string> stale;
        {
            // Lookups share the lock, so readers do not hold each other up. Nothing is queried
            // under it: outdated ids are only collected here and read from the database once it is
            // released.
            const std::shared_lock cacheGuard(cacheMutex_);
            for (const auto& id : vaultIds) {
                const auto version = versions.find(id);
                std::int64_t cachedVersion = 0;
                EntryList cached = cache_.find(id, &cachedVersion);
                if (version == versions.end()) {
                    out.emplace(id, none);
                } else if (cached && cachedVersion == version->second) {
                    out.emplace(id, std::move(cached));
                } else {
                    stale.push_back(id);
                }
            }
        }
        if (!stale.empty()) {
            for (auto& [id, loaded] : loadEntries(*conn, stale)) {
                // The result gets its own reference to the list first, because the cache takes
                // `loaded.list` by move below.
                out.insert_or_assign(id, loaded.list);
                const std::unique_lock cacheGuard(cacheMutex_);
                std::int64_t cachedVersion = 0;
                // The list was read without the lock, so another thread may have cached a later
                // one by now. With 9 cached and 8 loaded, the cache keeps 9 and this caller still
                // gets the list of version 8; with 7 cached, it is replaced.
                if (!cache_.find(id, &cachedVersion) || cachedVersion < loaded.version) {
                    cache_.put(id, std::move(loaded.list), loaded.version);
                }
            }
            for (const auto& id : stale) {
                out.try_emplace(id, none); // deleted since the versions were read
            }
        }
        return out;
    }

    std::uint64_t addEntry(const EntryRecord& entry, const VaultEvent& event) override {
        // Sealing and building the listed form come before a connection is taken, so if either
        // throws, nothing has to be undone, and the vault's row is not locked while they run.
        const sealed::Entry sealed = sealed::sealEntry(key_, entry);
        ListedEntryPtr made = listed(entry);
        const auto conn = db();
        pg::Transaction transaction(*conn);
        // For a vault that does not exist this returns zeros and changes nothing; the INSERT then
        // fails on its foreign key and the exception rolls the transaction back.
        const Versions versions = raiseVersions(*conn, entry.vaultId, event);
        const std::int64_t version = versions.entries;
        conn->exec("INSERT INTO entries (id, vault_id, name, username, password, url, notes, created_at) "
                   "VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
                   pg::Params()
                       .text(entry.id)
                       .text(entry.vaultId)
                       .text(entry.name)
                       .bytes(sealed.username)
                       .bytes(sealed.password)
                       .bytes(sealed.url)
                       .bytes(sealed.notes)
                       .integer(entry.createdAt));
        storeEvent(*conn, entry.vaultId, event, versions.event);
        transaction.commit();
        // Only after the commit, or the cache could show an entry that was rolled back. Appending
        // matches the ORDER BY seq of loadEntries, because the row lock was held while the new
        // entry got its seq.
        changeCached(entry.vaultId, version,
                     [&](std::vector<ListedEntryPtr>& list) { list.push_back(std::move(made)); });
        dropOldEvents(*conn, event.at);
        return versions.event;
    }

    std::optional<EntryRecord> findEntry(const std::string& vaultId, const std::string& entryId) override {
        // Both ids have to match, so an entry's id together with another vault's id finds nothing.
        const auto r = db()->exec("SELECT id, vault_id, name, username, password, url, notes, created_at "
                                  "FROM entries WHERE vault_id = $1 AND id = $2",
                                  pg::Params().text(vaultId).text(entryId));
        if (r.rows() == 0) {
            return std::nullopt;
        }
        return readEntry(r, 0, 0);
    }

    std::uint64_t updateEntry(const EntryRecord& entry, const VaultEvent& event) override {
        const sealed::Entry sealed = sealed::sealEntry(key_, entry);
        listed(entry); // refuses a value that could never be listed before it is stored
        const auto conn = db();
        pg::Transaction transaction(*conn);
        // Raised before it is known whether the entry exists, because this statement takes the
        // lock that puts changes in order. If no entry matches, the early return below leaves the
        // transaction uncommitted, which undoes the raise.
        const Versions versions = raiseVersions(*conn, entry.vaultId, event);
        const std::int64_t version = versions.entries;
        const auto r =
            conn->exec("UPDATE entries SET name = $1, username = $2, password = $3, url = $4, notes = $5 "
                       "WHERE vault_id = $6 AND id = $7",
                       pg::Params()
                           .text(entry.name)
                           .bytes(sealed.username)
                           .bytes(sealed.password)
                           .bytes(sealed.url)
                           .bytes(sealed.notes)
                           .text(entry.vaultId)
                           .text(entry.id));
        if (r.affected() == 0) {
            return 0; // rolled back, the versions with it
        }
        // Must come before the commit, so that the change, its event and the notification stand or
        // fall together.
        storeEvent(*conn, entry.vaultId, event, versions.event);
        transaction.commit();
        // The UPDATE leaves seq alone, so the row keeps its place in the order that loadEntries
        // reads.
        changeCached(entry.vaultId, version,
                     [&](std::vector<ListedEntryPtr>& list) { replaceListedEntry(list, entry, entryText_); });
        dropOldEvents(*conn, event.at);
        return versions.event;
    }

    std::uint64_t deleteEntry(const std::string& vaultId, const std::string& entryId,
                              const VaultEvent& event) override {
        const auto conn = db();
        pg::Transaction transaction(*conn);
        // The same order as in the other entry changes: lock and raise, change the row, store the
        // event, commit, then adjust the cache. A return of 0 means that no entry was deleted or
        // that the event had no name.
        const Versions versions = raiseVersions(*conn, vaultId, event);
        const auto r = conn->exec("DELETE FROM entries WHERE vault_id = $1 AND id = $2",
                                  pg::Params().text(vaultId).text(entryId));
        if (r.affected() == 0) {
            return 0; // rolled back, the versions with it
        }
        storeEvent(*conn, vaultId, event, versions.event);
        transaction.commit();
        // Edits the private copy that changeCached passes in, so lists already handed to readers
        // keep the deleted entry until they are read anew.
        changeCached(vaultId, versions.entries, [&](std::vector<ListedEntryPtr>& list) {
            std::erase_if(list, [&](const ListedEntryPtr& stored) { return stored->record.id == entryId; });
        });
        dropOldEvents(*conn, event.at);
        return versions.event;
    }

    // One snapshot for the vault's number and its entries: no change commits between them.
    std::optional<VaultSnapshot> vaultSnapshot(const std::string& vaultId) override {
        const auto conn = db();
        // Under PostgreSQL's default isolation each statement sees what has been committed by
        // then, so the entries could be newer than the event number read before them. REPEATABLE
        // READ gives both queries the same view.
        pg::Transaction transaction(*conn, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
        const auto r = conn->exec(
            (std::string("SELECT ") + vaultColumns + ", event_seq, entries_version FROM vaults WHERE id = $1")
                .c_str(),
            pg::Params().text(vaultId));
        if (r.rows() == 0) {
            return std::nullopt;
        }
        // Columns 7 and 8 follow the seven of vaultColumns: event_seq goes into the snapshot,
        // entries_version is only for the comparison with the cache.
        VaultSnapshot snapshot{readVault(r, 0, 0), {}, static_cast<std::uint64_t>(r.integer(0, 7))};
        const std::int64_t version = r.integer(0, 8);
        EntryList entries;
        {
            const std::shared_lock cacheGuard(cacheMutex_);
            std::int64_t cachedVersion = 0;
            entries = cache_.find(vaultId, &cachedVersion);
            // A newer list is turned down as well as an older one. Otherwise a snapshot numbered 7
            // could already hold the change of event 8, which the client would then receive again.
            if (cachedVersion != version) {
                entries = nullptr;
            }
        }
        if (!entries) {
            // Reads in the snapshot opened above. The list is used for this answer only and is not
            // put into the cache.
            auto loaded = loadEntries(*conn, {vaultId});
            const auto found = loaded.find(vaultId);
            if (found == loaded.end()) {
                return std::nullopt;
            }
            entries = found->second.list;
        }
        transaction.commit();
        snapshot.entries = entryRecords(entries);
        return snapshot;
    }

    std::optional<std::vector<VaultEvent>> eventsAfter(const std::string& vaultId,
                                                       std::uint64_t after) override {
        const auto conn = db();
        // No value means that the vault is gone, while an empty list means that nothing is stored
        // after `after`.
        if (conn->exec("SELECT 1 FROM vaults WHERE id = $1", pg::Params().text(vaultId)).rows() == 0) {
            return std::nullopt;
        }
        // `after` itself is left out: after 5 come 6, 7 and so on. Old events are deleted in time,
        // so the first one returned may be 10; a caller notices what is missing by a first number
        // above `after` + 1.
        const auto r = conn->exec("SELECT seq, name, data, origin, at FROM vault_events "
                                  "WHERE vault_id = $1 AND seq > $2 ORDER BY seq",
                                  pg::Params().text(vaultId).integer(static_cast<std::int64_t>(after)));
        std::vector<VaultEvent> out;
        out.reserve(static_cast<std::size_t>(r.rows()));
        for (int row = 0; row < r.rows(); ++row) {
            // Built from the row with its data left empty; the sealed bytes are passed separately,
            // along with the vault's id that was also given when sealing.
            out.push_back(sealed::openEvent(key_, vaultId,
                                            VaultEvent{static_cast<std::uint64_t>(r.integer(row, 0)),
                                                       r.text(row, 1),
                                                       {},
                                                       r.text(row, 3),
                                                       r.integer(row, 4)},
                                            r.text(row, 2)));
        }
        return out;
    }

    // Goes through the pool like other statements, so a lost connection is first made again; if
    // that or the query fails, the exception reaches the caller.
    void ping() override { db()->exec("SELECT 1"); }

    CounterStore& counters() override { return counters_; }

    std::unique_ptr<ChangeWatch> watchChanges(ChangeListener& listener) override {
        // The callbacks keep a reference to `listener`, which therefore has to outlive the
        // returned watch. The watch gets the connection settings and not a lease, so it takes none
        // of the pool's connections.
        return std::make_unique<pg::ChangeWatchThread>(
            settings_, std::vector<std::string>{vaultEventsChannel, sessionsChannel},
            [&listener](const std::string& channel, const std::string& payload) {
                if (channel == sessionsChannel) {
                    listener.sessionEnded(payload);
                    return;
                }
                // "vault-id seq"
                const auto space = payload.rfind(' ');
                // Splits at the last space, the form that notifyVault writes: "v1 12" becomes
                // vault "v1" and number 12. A payload without a space, or whose last part is no
                // number or too large for one, is ignored.
                if (space == std::string::npos) {
                    return;
                }
                std::uint64_t seq = 0;
                try {
                    seq = std::stoull(payload.substr(space + 1));
                } catch (const std::exception&) {
                    return;
                }
                listener.vaultChanged(payload.substr(0, space), seq);
            },
            [&listener] { listener.heardAgain(); });
    }

    std::optional<SharePassword> findSharePassword(const std::string& vaultId) override {
        return findSharePasswordWith(*db(), vaultId);
    }

    void setSharePassword(const std::string& vaultId, const SharePassword& password) override {
        // The vault's id is the primary key, so a vault has at most one share password and a new
        // one replaces the old. Value and expiry are written together, as openSharePassword is
        // given both when the row is read.
        db()->exec(
            "INSERT INTO share_passwords (vault_id, value, expires_at) VALUES ($1, $2, $3) "
            "ON CONFLICT (vault_id) DO UPDATE SET value = excluded.value, expires_at = excluded.expires_at",
            pg::Params()
                .text(vaultId)
                .bytes(sealed::sealSharePassword(key_, vaultId, password))
                .integer(password.expiresAt));
    }

    void clearSharePassword(const std::string& vaultId) override {
        db()->exec("DELETE FROM share_passwords WHERE vault_id = $1", pg::Params().text(vaultId));
    }

    JoinOutcome joinVault(const std::string& vaultId, const std::string& sharePassword, std::int64_t now,
                          const Membership& membership) override {
        const auto conn = db();
        pg::Transaction transaction(*conn);
        // The vault's row lock makes joins to one vault, from any instance, take turns.
        const auto vault = conn->exec("SELECT owner_id, share FROM vaults WHERE id = $1 FOR UPDATE",
                                      pg::Params().text(vaultId));
        // An unknown vault gives the same outcome as a wrong password, so the answer does not tell
        // which of the two it was.
        if (vault.rows() == 0) {
            return JoinOutcome::WrongSharePassword;
        }
        // The owner already has the vault; treated like a second join.
        if (vault.text(0, 0) == membership.userId || findMembershipWith(*conn, vaultId, membership.userId)) {
            return JoinOutcome::AlreadyMember;
        }
        // Read on the same connection after the lock was granted, so a password used up by a join
        // that came just before is already gone.
        const auto current = findSharePasswordWith(*conn, vaultId);
        // The order of the tests matters: `current` is checked before it is used, and the sizes
        // before CRYPTO_memcmp, which reads the same number of bytes from both sides and takes a
        // time that does not depend on where they differ. A password whose expiry equals `now` no
        // longer works.
        if (!vault.boolean(0, 1) || !current || current->expiresAt <= now ||
            current->value.size() != sharePassword.size() ||
            CRYPTO_memcmp(current->value.data(), sharePassword.data(), sharePassword.size()) != 0) {
            return JoinOutcome::WrongSharePassword;
        }
        // A share password lets one person in. Of two joins at once with the same password, the
        // second waits for the lock, finds no password and gets WrongSharePassword. If the INSERT
        // below fails, the rollback brings the password back.
        conn->exec("DELETE FROM share_passwords WHERE vault_id = $1", pg::Params().text(vaultId));
        conn->exec("INSERT INTO memberships (id, vault_id, user_id, icon, password_hash, joined_at) "
                   "VALUES ($1, $2, $3, $4, $5, $6)",
                   pg::Params()
                       .text(membership.id)
                       .text(vaultId)
                       .text(membership.userId)
                       .text(membership.icon)
                       .text(membership.passwordHash)
                       .integer(membership.joinedAt));
        transaction.commit();
        return JoinOutcome::Joined;
    }

private:
    // A vault's entries with the version they belong to, both from the same query, so that the
    // list can be cached under that number.
    struct Loaded {
        EntryList list;
        std::int64_t version = 0;
    };

    // In `db()->exec(...)` the lease is a temporary that ends with the full expression, so the
    // connection goes back to the pool right after the statement. The Result owns its rows and can
    // still be read. Work that needs several statements on one connection keeps the lease in a
    // variable.
    pg::Pool::Lease db() { return pool_.acquire(); }

    // `sql` takes one text parameter and selects id, email, password_hash and created_at in that
    // order.
    std::optional<User> findUser(const char* sql, const std::string& key) {
        const auto r = db()->exec(sql, pg::Params().text(key));
        if (r.rows() == 0) {
            return std::nullopt;
        }
        return User{r.text(0, 0), r.text(0, 1), r.text(0, 2), r.integer(0, 3)};
    }

    std::size_t countOf(const char* sql, const std::string& key) {
        const auto r = db()->exec(sql, pg::Params().text(key));
        // `sql` must select a single integer column. No row, as for an unknown user, counts as 0.
        return r.rows() == 0 ? 0 : static_cast<std::size_t>(r.integer(0, 0));
    }

    // Takes the connection from the caller so that joinVault can ask within its own transaction,
    // under the vault's lock, without a second lease.
    static std::optional<Membership> findMembershipWith(pg::Connection& conn, const std::string& vaultId,
                                                        const std::string& userId) {
        const auto r = conn.exec("SELECT id, vault_id, user_id, icon, password_hash, joined_at "
                                 "FROM memberships WHERE vault_id = $1 AND user_id = $2",
                                 pg::Params().text(vaultId).text(userId));
        if (r.rows() == 0) {
            return std::nullopt;
        }
        return readMembership(r, 0);
    }

    // As with findMembershipWith, the caller's connection keeps the read inside its transaction.
    // Expiry is not checked here; the caller gets expiresAt and decides.
    std::optional<SharePassword> findSharePasswordWith(pg::Connection& conn,
                                                       const std::string& vaultId) const {
        const auto r = conn.exec("SELECT value, expires_at FROM share_passwords WHERE vault_id = $1",
                                 pg::Params().text(vaultId));
        if (r.rows() == 0) {
            return std::nullopt;
        }
        return sealed::openSharePassword(key_, vaultId, r.text(0, 0), r.integer(0, 1));
    }

    // The numbers a change got from raiseVersions. Both are 0 when the vault does not exist.
    struct Versions {
        std::int64_t entries = 0;
        std::uint64_t event = 0; // 0: no event
    };

    // First in every change to a vault's entries: the vault's row lock it takes makes changes to
    // one vault, from any instance, commit one after the other in the order of their versions
    // and event numbers, and new entries take their places in that order too.
    static Versions raiseVersions(pg::Connection& conn, const std::string& vaultId, const VaultEvent& event) {
        // From entries_version 4 and event_seq 7, a named event gives 5 and 8. Without a name the
        // entries still go to 5, so that caches notice the change, while event_seq stays 7 and 0
        // is returned for the event.
        const bool counted = !event.name.empty();
        const auto r = conn.exec("UPDATE vaults SET entries_version = entries_version + 1, event_seq = "
                                 "event_seq + $2 WHERE id = $1 RETURNING entries_version, event_seq",
                                 pg::Params().text(vaultId).integer(counted ? 1 : 0));
        if (r.rows() == 0) {
            return {};
        }
        return {r.integer(0, 0), counted ? static_cast<std::uint64_t>(r.integer(0, 1)) : 0};
    }

    // In the change's transaction: the event, and the notice every instance hears once it commits.
    void storeEvent(pg::Connection& conn, const std::string& vaultId, const VaultEvent& event,
                    std::uint64_t seq) const {
        if (seq == 0) {
            return;
        }
        // The event comes in without its number, which is known only since raiseVersions or the
        // vault's UPDATE. It is set on a copy before sealing, so that sealEvent sees the same
        // number that eventsAfter later reads from the row.
        VaultEvent stored = event;
        stored.seq = seq;
        conn.exec("INSERT INTO vault_events (vault_id, seq, name, data, origin, at) VALUES ($1, $2, $3, $4, "
                  "$5, $6)",
                  pg::Params()
                      .text(vaultId)
                      .integer(static_cast<std::int64_t>(seq))
                      .text(stored.name)
                      .bytes(sealed::sealEvent(key_, vaultId, stored))
                      .text(stored.originTokenHash)
                      .integer(stored.at));
        notifyVault(conn, vaultId, seq);
    }

    static void notifyVault(pg::Connection& conn, const std::string& vaultId, std::uint64_t seq) {
        // Only the payload is bound as a parameter; the channel is one of the constants above. The
        // payload, such as "v1 8", must keep the form that watchChanges takes apart.
        conn.exec((std::string("SELECT pg_notify('") + vaultEventsChannel + "', $1)").c_str(),
                  pg::Params().text(vaultId + ' ' + std::to_string(seq)));
    }

    void dropOldEvents(pg::Connection& conn, std::int64_t now) {
        // `now` is the time of the event just stored, not a clock read here. An event exactly
        // eventRetentionMs old is still kept. Each instance has its own timer, and two of them
        // deleting the same old rows does no harm.
        nowAndThen(lastEventDrop_, now, [&] {
            conn.exec("DELETE FROM vault_events WHERE at < $1", pg::Params().integer(now - eventRetentionMs));
        });
    }

    // The entry lists of `vaultIds` with the versions they were read at; vaults that do not exist
    // are left out.
    std::unordered_map<std::string, Loaded> loadEntries(pg::Connection& conn,
                                                        const std::vector<std::string>& vaultIds) const {
        // One statement, so versions and entries come from the same view of the database. The LEFT
        // JOIN gives a vault without entries one row whose entry columns are null: it still gets
        // its version and an empty list, while a vault that does not exist gives no row.
        const auto r = conn.exec("SELECT v.id, v.entries_version, e.id, e.vault_id, e.name, e.username, "
                                 "e.password, e.url, e.notes, e.created_at "
                                 "FROM vaults v LEFT JOIN entries e ON e.vault_id = v.id "
                                 "WHERE v.id = ANY($1) ORDER BY v.id, e.seq",
                                 pg::Params().textArray(vaultIds));
        std::unordered_map<std::string, std::shared_ptr<std::vector<ListedEntryPtr>>> lists;
        std::unordered_map<std::string, Loaded> out;
        for (int row = 0; row < r.rows(); ++row) {
            const std::string vaultId = r.text(row, 0);
            auto& list = lists[vaultId];
            // The version is repeated on each of the vault's rows, so the first one is enough.
            if (!list) {
                list = std::make_shared<std::vector<ListedEntryPtr>>();
                out[vaultId].version = r.integer(row, 1);
            }
            if (!r.isNull(row, 2)) {
                list->push_back(listed(readEntry(r, row, 2)));
            }
        }
        // The lists could be appended to while the rows were read; from here on they are shared as
        // EntryList and no longer changed in place.
        for (auto& [id, list] : lists) {
            out[id].list = std::move(list);
        }
        return out;
    }

    // After a change committed at `version`: the cached list changes with it when it is the
    // list just before; anything else cached for the vault is older or newer than this change
    // can tell, and is dropped.
    template <typename Change>
    void changeCached(const std::string& vaultId, std::int64_t version, Change&& change) {
        const std::unique_lock cacheGuard(cacheMutex_);
        std::int64_t cachedVersion = 0;
        const EntryList cached = cache_.find(vaultId, &cachedVersion);
        if (!cached) {
            return;
        }
        // For a change that committed at version 6, a cached 5 is brought to 6. A cached 4 has
        // missed a change, perhaps one from another instance, and a cached 6 or later was loaded
        // since and already contains this one; both are dropped and the next read loads the list
        // again.
        if (cachedVersion != version - 1) {
            cache_.erase(vaultId);
            return;
        }
        // Readers may still hold the cached list without any lock, so the change is made to a copy
        // that then takes its place.
        auto copy = std::make_shared<std::vector<ListedEntryPtr>>(*cached);
        change(*copy);
        cache_.put(vaultId, std::move(copy), version);
    }

    // Columns from `first`: id, vault_id, name, username, password, url, notes, created_at.
    EntryRecord readEntry(const pg::Result& r, int row, int first) const {
        EntryRecord entry;
        entry.id = r.text(row, first);
        entry.vaultId = r.text(row, first + 1);
        entry.name = r.text(row, first + 2);
        sealed::openEntry(key_, entry,
                          sealed::Entry{r.text(row, first + 3), r.text(row, first + 4),
                                        r.text(row, first + 5), r.text(row, first + 6)});
        entry.createdAt = r.integer(row, first + 7);
        return entry;
    }

    // Builds the form in which lists and the cache hold an entry. It takes the record by value, so
    // the caller's own stays unchanged.
    ListedEntryPtr listed(EntryRecord entry) const { return makeListedEntry(std::move(entry), entryText_); }

    const pg::ConnectionSettings settings_;
    // Has to be declared before counters_, which keeps a reference to it: members are made in this
    // order and destroyed in reverse.
    pg::Pool pool_;
    DataKey key_;
    EntryTextMaker entryText_;
    // Guards cache_: shared for lookups alone, exclusive for putting and erasing.
    std::shared_mutex cacheMutex_;
    EntryCache cache_;
    pg::Counters counters_;
    std::atomic<std::int64_t> lastEventDrop_{0};
};

} // namespace

namespace detail {

std::span<const Migration> postgresSchemaMigrations() {
    return migrations;
}

std::unique_ptr<Repository> openPostgresRepository(const pg::ConnectionSettings& settings,
                                                   std::span<const Migration> steps,
                                                   const StoreOptions& options) {
    // Checked before connecting, so a missing setting leaves the database untouched.
    if (options.dataKeyFile.empty()) {
        throw std::runtime_error("a PostgreSQL database needs the data key file (--data-key-file), the same "
                                 "on every instance");
    }
    std::optional<DataKey> key;
    {
        // A connection apart from the pool, closed at the end of this block, before the repository
        // exists.
        pg::Connection setup(settings);
        pg::Transaction transaction(setup);
        // The lock belongs to the transaction and ends with it, also when this process dies. An
        // instance that had to wait then finds the migrations recorded and the key check stored,
        // and has nothing left to do but compare.
        setup.exec("SELECT pg_advisory_xact_lock($1)", pg::Params().integer(setupLockId));
        migrate(setup, steps);
        std::optional<std::string> check;
        const auto r = setup.exec("SELECT value FROM meta WHERE key = 'key_check'");
        if (r.rows() > 0) {
            check = r.text(0, 0);
        }
        // On a new database there is no check value yet, and the callback stores the one it is
        // given. That happens in the same transaction, so if the key is refused, the migrations of
        // this run are rolled back too.
        key.emplace(sealed::openDataKey(
            check, options.dataKeyFile,
            options.dataKeyFromServiceManager ? DataKey::Access::ServiceManager : DataKey::Access::OwnerOnly,
            [&](const std::string& value) {
                setup.exec("INSERT INTO meta (key, value) VALUES ('key_check', $1)",
                           pg::Params().bytes(value));
            }));
        transaction.commit();
    }
    // The key leaves the optional by move; the repository is its only holder from here on.
    return std::make_unique<PostgresRepository>(settings, std::move(*key), options);
}

} // namespace detail

std::unique_ptr<Repository> openPostgresRepository(const pg::ConnectionSettings& settings,
                                                   const StoreOptions& options) {
    return detail::openPostgresRepository(settings, detail::postgresSchemaMigrations(), options);
}

// Looks for what would keep the store from opening without changing anything: no lock is taken, no
// migration run, no key check written. Database errors are returned as text and not thrown.
std::string postgresStoreProblem(const pg::ConnectionSettings& settings, const StoreOptions& options) {
    if (options.dataKeyFile.empty()) {
        return "a PostgreSQL database needs the data key file (--data-key-file), the same on every instance";
    }
    std::optional<std::string> check;
    try {
        pg::Connection conn(settings);
        // to_regclass gives null for a table that does not exist, where selecting from it would
        // fail. A new database therefore passes, with `check` left empty.
        if (conn.exec("SELECT to_regclass('schema_migrations') IS NOT NULL").boolean(0, 0)) {
            const auto version =
                conn.exec("SELECT COALESCE(MAX(version), 0)::BIGINT FROM schema_migrations").integer(0, 0);
            const auto latest = static_cast<std::int64_t>(std::size(migrations));
            if (version > latest) {
                return "the database has schema version " + std::to_string(version) +
                       ", newer than this service's " + std::to_string(latest);
            }
            // The meta table comes with the first migration, so at version 0 it cannot be queried
            // yet.
            if (version > 0) {
                const auto r = conn.exec("SELECT value FROM meta WHERE key = 'key_check'");
                if (r.rows() > 0) {
                    check = r.text(0, 0);
                }
            }
        }
    } catch (const std::exception& e) {
        return e.what();
    }
    // Reached after the connection is closed. A database without a key check yet passes no value
    // on, and the key file is then looked at without one.
    return sealed::dataKeyProblem(check, options.dataKeyFile,
                                  options.dataKeyFromServiceManager ? DataKey::Access::ServiceManager
                                                                    : DataKey::Access::OwnerOnly);
}

} // namespace tessaly::service
