/*
 * Prepares a data folder and its SQLite database for use: it locks the folder, creates the files
 * with private modes, sets connection options, brings the schema up to date and connects the
 * database to its data key. The functions share no state beyond the Database passed in, so their
 * order is up to the caller, but migrate has to run before openDataKey, which reads the meta table
 * that the first migration creates. Failures come out as std::runtime_error with a message naming
 * what failed, while a wrongly numbered migration list is a std::logic_error. Settings that SQLite
 * may silently decline are read back after being set.
 */
#include "service/storage/sqlite_setup.h"

#include "service/storage/sealed_records.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <system_error>
#include <unistd.h>

namespace tessaly::service {

namespace {

// A new database runs this script and then the later ones, while a database already at version 1
// or above skips it. A change made here would therefore not reach existing databases; it needs a
// new migration. The cascades run only on connections that have foreign keys switched on, as
// configure does.
constexpr std::string_view schemaVersion1 = R"sql(
CREATE TABLE meta (
    key TEXT PRIMARY KEY,
    value BLOB NOT NULL
) WITHOUT ROWID;

CREATE TABLE users (
    id TEXT PRIMARY KEY,
    email TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL,
    created_at INTEGER NOT NULL
);

CREATE TABLE sessions (
    token_hash TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    device_hash TEXT NOT NULL,
    expires_at INTEGER NOT NULL
);
CREATE INDEX sessions_by_user ON sessions(user_id);
CREATE INDEX sessions_by_expiry ON sessions(expires_at);

-- seq keeps insertion order stable across VACUUM (an implicit rowid may be renumbered).
CREATE TABLE vaults (
    seq INTEGER PRIMARY KEY,
    id TEXT NOT NULL UNIQUE,
    owner_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    icon TEXT NOT NULL,
    password_hash TEXT NOT NULL,
    share INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL
);
CREATE INDEX vaults_by_owner ON vaults(owner_id, seq);

-- username, password, url and notes hold AES-256-GCM sealed values.
CREATE TABLE entries (
    seq INTEGER PRIMARY KEY,
    id TEXT NOT NULL UNIQUE,
    vault_id TEXT NOT NULL REFERENCES vaults(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    username BLOB NOT NULL,
    password BLOB NOT NULL,
    url BLOB NOT NULL,
    notes BLOB NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE INDEX entries_by_vault ON entries(vault_id, seq);

CREATE TABLE memberships (
    seq INTEGER PRIMARY KEY,
    id TEXT NOT NULL UNIQUE,
    vault_id TEXT NOT NULL REFERENCES vaults(id) ON DELETE CASCADE,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    icon TEXT NOT NULL,
    password_hash TEXT NOT NULL,
    joined_at INTEGER NOT NULL,
    UNIQUE (vault_id, user_id)
);
CREATE INDEX memberships_by_user ON memberships(user_id, seq);

-- value is sealed: the owner is shown it while it is valid, so it cannot be a one-way hash.
CREATE TABLE share_passwords (
    vault_id TEXT PRIMARY KEY REFERENCES vaults(id) ON DELETE CASCADE,
    value BLOB NOT NULL,
    expires_at INTEGER NOT NULL
);
)sql";

// Entry counts for quotas, kept by triggers so that checking one costs a single row; a vault's
// entries leave the count before the vault goes, since the entries' own trigger finds no
// vault once it has. Devices that have signed in to an account, for sign-ins under attack.
constexpr std::string_view schemaVersion2 = R"sql(
ALTER TABLE users ADD COLUMN entry_count INTEGER NOT NULL DEFAULT 0;
UPDATE users SET entry_count =
    (SELECT COUNT(*) FROM entries e JOIN vaults v ON v.id = e.vault_id WHERE v.owner_id = users.id);

CREATE TRIGGER entry_counted AFTER INSERT ON entries BEGIN
    UPDATE users SET entry_count = entry_count + 1
    WHERE id = (SELECT owner_id FROM vaults WHERE id = NEW.vault_id);
END;
CREATE TRIGGER entry_uncounted AFTER DELETE ON entries BEGIN
    UPDATE users SET entry_count = entry_count - 1
    WHERE id = (SELECT owner_id FROM vaults WHERE id = OLD.vault_id);
END;
CREATE TRIGGER vault_entries_uncounted BEFORE DELETE ON vaults BEGIN
    UPDATE users SET entry_count = entry_count - (SELECT COUNT(*) FROM entries WHERE vault_id = OLD.id)
    WHERE id = OLD.owner_id;
END;

CREATE TABLE known_devices (
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    device_hash TEXT NOT NULL,
    last_seen_at INTEGER NOT NULL,
    PRIMARY KEY (user_id, device_hash)
) WITHOUT ROWID;
)sql";

// Live events: each change's event under the vault's next number, kept a while for channels
// that missed it; data is sealed.
constexpr std::string_view schemaVersion3 = R"sql(
ALTER TABLE vaults ADD COLUMN event_seq INTEGER NOT NULL DEFAULT 0;
CREATE TABLE vault_events (
    vault_id TEXT NOT NULL REFERENCES vaults(id) ON DELETE CASCADE,
    seq INTEGER NOT NULL,
    name TEXT NOT NULL,
    data BLOB NOT NULL,
    origin TEXT NOT NULL,
    at INTEGER NOT NULL,
    PRIMARY KEY (vault_id, seq)
) WITHOUT ROWID;
CREATE INDEX vault_events_by_time ON vault_events(at);
)sql";

// Each version must equal the entry's position plus one, which migrate checks, so new steps go at
// the end with the next number.
constexpr detail::Migration migrations[] = {{1, schemaVersion1}, {2, schemaVersion2}, {3, schemaVersion3}};

} // namespace

namespace detail {

// The span refers to a constant array with static storage, so it stays valid as long as the
// program runs.
std::span<const Migration> schemaMigrations() {
    return migrations;
}

} // namespace detail

namespace sqlite {

namespace {

// Reads errno, so it has to be called before another system call can overwrite the failed one's
// code.
std::string systemError(const std::string& what) {
    return what + " (" + std::strerror(errno) + ")";
}

} // namespace

// The lock belongs to the open descriptor, not to the file's existence: a tessaly.lock left behind
// by a crash does not block the next start, because the kernel drops the lock with the process.
// O_CLOEXEC keeps a program started through exec from inheriting the descriptor and holding the
// lock on.
DirectoryLock::DirectoryLock(const std::filesystem::path& dir) {
    const auto file = dir / "tessaly.lock";
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        throw std::runtime_error(systemError("cannot open the lock file " + file.string()));
    }
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting for the other
    // service to end.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        // Both the busy test and the message are taken before close, which may change errno. The
        // destructor does not run when a constructor throws, so the descriptor has to be closed
        // here.
        const bool busy = errno == EWOULDBLOCK;
        const std::string reason = systemError("cannot lock " + file.string());
        ::close(fd_);
        throw std::runtime_error(busy ? "the data folder " + dir.string() + " is in use by another service"
                                      : reason);
    }
}

DirectoryLock::~DirectoryLock() {
    ::close(fd_);
}

void prepareDirectory(const std::filesystem::path& dir) {
    std::error_code ec;
    // With an error code, a failed check gives false rather than throwing; control then goes on to
    // create_directories, which reports its own error.
    if (std::filesystem::exists(dir, ec)) {
        if (!std::filesystem::is_directory(dir, ec)) {
            throw std::runtime_error("the data folder " + dir.string() + " is not a directory");
        }
        // An existing folder is accepted as it is, with its mode unchanged.
        return;
    }
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        throw std::runtime_error("cannot create the data folder " + dir.string() + ": " + ec.message());
    }
    // Folder creation follows the process umask, so the owner-only mode is set explicitly. It
    // applies to the last folder of the path, not to parents created along with it.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
    if (ec) {
        throw std::runtime_error("cannot restrict the data folder " + dir.string() + ": " + ec.message());
    }
}

// SQLite gives its -wal and -shm files the database file's mode, so creating the database
// private keeps all three private.
void createPrivateFile(const std::filesystem::path& file) {
    // Without O_EXCL an existing database is opened and left with its content and mode; the 0600
    // counts only on creation. O_NOFOLLOW refuses a symbolic link as the file itself. SQLite
    // treats the resulting empty file as a new database.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::runtime_error(systemError("cannot create the database " + file.string()));
    }
    ::close(fd);
}

void configure(Database& db) {
    // Set first so that the statements below, including the switch to write-ahead logging, wait up
    // to 5 seconds for a lock held by another connection.
    db.execute("PRAGMA busy_timeout = 5000");
    {
        Statement statement(db, "PRAGMA journal_mode = WAL");
        Query query(statement);
        if (!query.next() || query.text(0) != "wal") {
            throw std::runtime_error("the database cannot use write-ahead logging");
        }
    }
    // FULL: with write-ahead logging, NORMAL syncs the log only at checkpoints, so a change
    // answered as saved can vanish at a power failure; FULL syncs the log at every commit, so
    // whatever got a success answer is on the disk. One sync per commit is the price.
    db.execute("PRAGMA synchronous = FULL");
    {
        Statement statement(db, "PRAGMA synchronous");
        Query query(statement);
        // SQLite reports FULL as 2; NORMAL would read back as 1.
        if (!query.next() || query.integer(0) != 2) {
            throw std::runtime_error("the database cannot sync every commit");
        }
    }
    db.execute("PRAGMA foreign_keys = ON");
    Statement statement(db, "PRAGMA foreign_keys");
    Query query(statement);
    if (!query.next() || query.integer(0) != 1) {
        throw std::runtime_error("the database does not enforce foreign keys");
    }
}

// Journal mode is stored in the database file, so a reader does not set it again. The sync and
// foreign key settings matter to writes, which query_only makes fail on this connection.
void configureReader(Database& db) {
    db.execute("PRAGMA busy_timeout = 5000");
    db.execute("PRAGMA query_only = ON");
}

// Applies the steps above the stored version, each in its own transaction. With three steps and a
// database at version 1, step 1 is skipped and 2 and 3 run; if 3 fails, the database stays at 2
// and the next call resumes with 3.
void migrate(Database& db, std::span<const detail::Migration> steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].version != static_cast<int>(i) + 1) {
            throw std::logic_error("schema migrations must be numbered 1, 2, ... in order");
        }
    }
    // The numbering check above makes the list's size equal to its last version; an empty list
    // gives 0.
    const int latest = static_cast<int>(steps.size());
    std::int64_t current = 0;
    {
        Statement statement(db, "PRAGMA user_version");
        Query query(statement);
        if (query.next()) {
            // SQLite reports 0 for a database whose version was never set, so a new one runs all
            // the steps.
            current = query.integer(0);
        }
    }
    if (current > latest) {
        throw std::runtime_error("the database has schema version " + std::to_string(current) +
                                 ", newer than this service's " + std::to_string(latest) +
                                 "; run a newer tessaly-service");
    }
    for (const auto& step : steps) {
        if (step.version <= current) {
            continue;
        }
        try {
            Transaction transaction(db);
            db.execute(step.sql);
            // PRAGMA takes no bound parameters; the version is our own constant.
            db.execute("PRAGMA user_version = " + std::to_string(step.version));
            // The version number is part of the same transaction as the schema change, so neither
            // is stored without the other. Otherwise a step could run twice, and a repeated CREATE
            // TABLE would fail.
            transaction.commit();
        } catch (const std::exception& e) {
            throw std::runtime_error("schema migration to version " + std::to_string(step.version) +
                                     " failed: " + e.what());
        }
    }
}

// An absent row leaves check empty, which tells sealed::openDataKey that this database has no
// stored check value yet, as distinct from a stored value of zero length.
DataKey openDataKey(Database& db, const std::filesystem::path& keyFile, DataKey::Access access) {
    std::optional<std::string> check;
    {
        Statement statement(db, "SELECT value FROM meta WHERE key = 'key_check'");
        Query query(statement);
        if (query.next()) {
            // Copied into a string of its own because the query ends with this block, while check
            // is used after it.
            check = std::string(query.blob(0));
        }
    }
    // The callback lets the key code store a check value without knowing about SQLite. It is a
    // plain INSERT on the table's primary key, so an existing key_check row makes it fail rather
    // than be replaced.
    return sealed::openDataKey(check, keyFile, access, [&](const std::string& value) {
        Statement statement(db, "INSERT INTO meta (key, value) VALUES ('key_check', ?)");
        Query query(statement);
        query.bindBlob(value);
        query.run();
    });
}

} // namespace sqlite

} // namespace tessaly::service
