/*
 * Prepares the storage layer's SQL once per connection and shares the read connections among
 * threads. A lookup goes through ReaderPool::acquire(), whose Lease holds one connection's mutex
 * and gives access to the ReadStatements prepared on it; dropping the Lease frees the connection
 * for the next caller. WriteStatements is the set for a connection that changes data, with a few
 * SELECTs of its own. The tables must exist before either set is constructed, since SQLite
 * resolves table and column names when it prepares a statement.
 */
#pragma once

#include "service/storage/sqlite_db.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

// The repository's prepared statements, and the read connections that run the lookups.
namespace tessaly::service::sqlite {

namespace sql {
inline constexpr const char* userByEmail =
    "SELECT id, email, password_hash, created_at FROM users WHERE email = ?";
inline constexpr const char* userById = "SELECT id, email, password_hash, created_at FROM users WHERE id = ?";
inline constexpr const char* sessionByHash =
    "SELECT token_hash, user_id, device_hash, expires_at FROM sessions WHERE token_hash = ?";
inline constexpr const char* vaultById =
    "SELECT id, owner_id, name, icon, password_hash, share, created_at FROM vaults WHERE id = ?";
inline constexpr const char* vaultsByOwner =
    "SELECT id, owner_id, name, icon, password_hash, share, created_at "
    "FROM vaults WHERE owner_id = ? ORDER BY seq";
// Six columns of the membership in the order of `membership`, then seven of its vault in the order
// of `vaultById`. Both tables have id, icon and password_hash, hence the prefixes. The inner join
// leaves out a membership whose vault row is missing.
inline constexpr const char* membershipsByUser =
    "SELECT m.id, m.vault_id, m.user_id, m.icon, m.password_hash, m.joined_at, "
    "v.id, v.owner_id, v.name, v.icon, v.password_hash, v.share, v.created_at "
    "FROM memberships m JOIN vaults v ON v.id = m.vault_id WHERE m.user_id = ? ORDER BY m.seq";
inline constexpr const char* membership = "SELECT id, vault_id, user_id, icon, password_hash, joined_at "
                                          "FROM memberships WHERE vault_id = ? AND user_id = ?";
inline constexpr const char* entriesByVault = "SELECT id, vault_id, name, username, password, url, notes, "
                                              "created_at FROM entries WHERE vault_id = ? ORDER BY seq";
// Asks for the vault as well as the entry, so an entry id from another vault finds nothing.
inline constexpr const char* entryById =
    "SELECT id, vault_id, name, username, password, url, notes, created_at "
    "FROM entries WHERE vault_id = ? AND id = ?";
inline constexpr const char* sharePassword =
    "SELECT value, expires_at FROM share_passwords WHERE vault_id = ?";
inline constexpr const char* ownedVaultCount = "SELECT COUNT(*) FROM vaults WHERE owner_id = ?";
// Reads a counter stored in the user's row, where ownedVaultCount counts rows: an unknown user
// gives no row here but a 0 there.
inline constexpr const char* ownedEntryCount = "SELECT entry_count FROM users WHERE id = ?";
// The cut-off is inclusive and complements forgetOldDevices, which deletes below it: with 1000 for
// both, a device last seen at 1000 is known and kept, one seen at 999 is neither.
inline constexpr const char* knownDevice =
    "SELECT 1 FROM known_devices WHERE user_id = ? AND device_hash = ? AND last_seen_at >= ?";
} // namespace sql

// The lookups of one read connection. A prepared SQLite statement carries the state of its running
// query, so a set serves one thread at a time; the Lease's lock sees to that.
struct ReadStatements {
    explicit ReadStatements(Database& db)
        : userByEmail(db, sql::userByEmail), userById(db, sql::userById),
          sessionByHash(db, sql::sessionByHash), vaultById(db, sql::vaultById),
          vaultsByOwner(db, sql::vaultsByOwner), membershipsByUser(db, sql::membershipsByUser),
          membership(db, sql::membership), entryById(db, sql::entryById),
          sharePassword(db, sql::sharePassword), ownedVaultCount(db, sql::ownedVaultCount),
          ownedEntryCount(db, sql::ownedEntryCount), knownDevice(db, sql::knownDevice),
          ping(db, "SELECT COUNT(*) FROM meta") {}

    Statement userByEmail, userById, sessionByHash, vaultById, vaultsByOwner, membershipsByUser, membership,
        entryById, sharePassword, ownedVaultCount, ownedEntryCount, knownDevice, ping;
};

// The statements of a connection that writes. Its SELECTs see that connection's own uncommitted
// changes, which the pool's connections cannot see before the commit.
struct WriteStatements {
    explicit WriteStatements(Database& db)
        : insertUser(db, "INSERT INTO users (id, email, password_hash, created_at) VALUES (?, ?, ?, ?)"),
          insertSession(
              db, "INSERT INTO sessions (token_hash, user_id, device_hash, expires_at) VALUES (?, ?, ?, ?)"),
          deleteSession(db, "DELETE FROM sessions WHERE token_hash = ?"),
          deleteExpiredSessions(db, "DELETE FROM sessions WHERE expires_at <= ?"),
          insertVault(db, "INSERT INTO vaults (id, owner_id, name, icon, password_hash, share, created_at) "
                          "VALUES (?, ?, ?, ?, ?, ?, ?)"),
          updateVault(db, "UPDATE vaults SET name = ?, icon = ?, password_hash = ?, share = ? WHERE id = ?"),
          deleteVault(db, "DELETE FROM vaults WHERE id = ?"),
          vaultAccess(db, "SELECT owner_id, share FROM vaults WHERE id = ?"), membership(db, sql::membership),
          insertMembership(db,
                           "INSERT INTO memberships (id, vault_id, user_id, icon, password_hash, joined_at) "
                           "VALUES (?, ?, ?, ?, ?, ?)"),
          entriesByVault(db, sql::entriesByVault),
          insertEntry(db,
                      "INSERT INTO entries (id, vault_id, name, username, password, url, notes, created_at) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
          updateEntry(db, "UPDATE entries SET name = ?, username = ?, password = ?, url = ?, notes = ? "
                          "WHERE vault_id = ? AND id = ?"),
          deleteEntry(db, "DELETE FROM entries WHERE vault_id = ? AND id = ?"),
          sharePassword(db, sql::sharePassword),
          setSharePassword(db, "INSERT INTO share_passwords (vault_id, value, expires_at) VALUES (?, ?, ?) "
                               "ON CONFLICT (vault_id) DO UPDATE SET value = excluded.value, "
                               "expires_at = excluded.expires_at"),
          clearSharePassword(db, "DELETE FROM share_passwords WHERE vault_id = ?"),
          rememberDevice(
              db, "INSERT INTO known_devices (user_id, device_hash, last_seen_at) VALUES (?, ?, ?) "
                  "ON CONFLICT (user_id, device_hash) DO UPDATE SET last_seen_at = excluded.last_seen_at"),
          forgetOldDevices(db, "DELETE FROM known_devices WHERE user_id = ? AND last_seen_at < ?"),
          raiseEventSeq(db, "UPDATE vaults SET event_seq = event_seq + 1 WHERE id = ? RETURNING event_seq"),
          insertEvent(
              db,
              "INSERT INTO vault_events (vault_id, seq, name, data, origin, at) VALUES (?, ?, ?, ?, ?, ?)"),
          vaultWithEventSeq(db,
                            "SELECT id, owner_id, name, icon, password_hash, share, created_at, event_seq "
                            "FROM vaults WHERE id = ?"),
          eventsAfter(db,
                      "SELECT seq, name, data, origin, at FROM vault_events WHERE vault_id = ? AND seq > ? "
                      "ORDER BY seq"),
          dropOldEvents(db, "DELETE FROM vault_events WHERE at < ?") {}

    Statement insertUser, insertSession, deleteSession, deleteExpiredSessions;
    Statement insertVault, updateVault, deleteVault, vaultAccess;
    Statement membership, insertMembership;
    Statement entriesByVault, insertEntry, updateEntry, deleteEntry;
    // setSharePassword overwrites value and expiry when the vault already has a row, so a vault
    // has at most one share password.
    Statement sharePassword, setSharePassword, clearSharePassword;
    Statement rememberDevice, forgetOldDevices;
    // raiseEventSeq adds one and returns the result in a single step: 41 becomes 42 and 42 comes
    // back, or no row when the vault is gone. eventsAfter excludes the number it is given, so 42
    // reads on from 43.
    Statement raiseEventSeq, insertEvent, vaultWithEventSeq, eventsAfter, dropOldEvents;
};

// A few read-only connections, so that lookups neither wait for one another nor for a writer
// (WAL lets readers and one writer work at once), and a thread descheduled in the middle of a
// query holds up only its own connection.
class ReaderPool {
public:
    // `count` must be at least 1, since acquire() takes a remainder by the number of readers.
    ReaderPool(const std::filesystem::path& file, std::size_t count);

    // Exclusive use of one connection for as long as it lives; it can be moved but not copied,
    // because of the lock. It must not outlive the pool, and a thread should drop it before it
    // acquires another, as std::mutex is not recursive.
    class Lease {
    public:
        ReadStatements& operator*() const { return *statements_; }
        ReadStatements* operator->() const { return statements_; }

    private:
        friend class ReaderPool;
        Lease(std::unique_lock<std::mutex> lock, ReadStatements* statements)
            : lock_(std::move(lock)), statements_(statements) {}
        std::unique_lock<std::mutex> lock_;
        ReadStatements* statements_;
    };

    // A free connection when there is one, else waits for one.
    Lease acquire();

private:
    // Members are destroyed in reverse order, so the statements go before the connection they were
    // prepared on.
    struct Reader {
        std::mutex mutex;
        std::unique_ptr<Database> db;
        std::unique_ptr<ReadStatements> statements;
    };
    // Held by pointer because a mutex cannot be moved when the vector grows, and a Lease refers to
    // the mutex inside its Reader.
    std::vector<std::unique_ptr<Reader>> readers_;
    std::atomic<std::size_t> next_{0};
};

} // namespace tessaly::service::sqlite
