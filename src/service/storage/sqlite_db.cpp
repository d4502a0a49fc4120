/*
 * Wraps SQLite's C calls in objects that release what they hold and turn failures into Error. A
 * Database owns the connection, a Statement one prepared text on it, and a Query one use of that
 * statement: bind in order, step with next() or run(), read columns, reset at the end of scope. A
 * Transaction brackets several such uses and rolls back unless commit() succeeded.
 */
#include "service/storage/sqlite_db.h"

#include <sqlite3.h>

namespace tessaly::service::sqlite {

// SQLite reports a clash on a primary key under a code of its own, so both count; other constraint
// failures do not.
bool Error::isUniqueViolation() const {
    return extendedCode_ == SQLITE_CONSTRAINT_UNIQUE || extendedCode_ == SQLITE_CONSTRAINT_PRIMARYKEY;
}

namespace {

// The connection is opened without SQLite's own mutex, so two threads must not use it at once.
sqlite3* openDatabase(const std::filesystem::path& file, int flags) {
    sqlite3* db = nullptr;
    const int rc =
        sqlite3_open_v2(file.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE, nullptr);
    if (rc != SQLITE_OK) {
        // The text belongs to the handle and is copied before the close. SQLite usually returns a
        // handle even when opening fails, and it still has to be closed; closing null does
        // nothing.
        const std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        throw Error("cannot open the database " + file.string() + ": " + message, rc);
    }
    return db;
}

} // namespace

Database::Database(const std::filesystem::path& file, ReadOnly)
    : db_(openDatabase(file, SQLITE_OPEN_READONLY)) {}

Database::Database(const std::filesystem::path& file)
    : db_(openDatabase(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) {}

Database::~Database() {
    // SQLite refuses to close a connection that still has prepared statements, so Statements must
    // be destroyed before their Database.
    sqlite3_close(db_);
}

void Database::execute(std::string_view sql) {
    char* message = nullptr;
    // sqlite3_exec needs a terminating zero, which a string_view does not promise.
    const std::string text(sql);
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        const std::string reason = message != nullptr ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        throw Error("database error: " + reason, sqlite3_extended_errcode(db_));
    }
}

// Counts the rows of the latest finished insert, update or delete on this connection, so read it
// before running another one.
std::int64_t Database::changes() const {
    return sqlite3_changes64(db_);
}

void Database::fail(const std::string& what) const {
    throw Error(what + ": " + sqlite3_errmsg(db_), sqlite3_extended_errcode(db_));
}

Statement::Statement(Database& db, std::string_view sql) : db_(db) {
    if (sqlite3_prepare_v3(db.handle(), sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &stmt_, nullptr) != SQLITE_OK) {
        db.fail("cannot prepare a statement");
    }
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

Query::Query(Statement& statement) : statement_(statement) {}

Query::~Query() {
    // Ends the statement's read even if rows were left unread, and makes it ready for the next
    // Query. Two Queries on one Statement must not overlap, since they would share its bindings.
    sqlite3_reset(statement_.stmt_);
    sqlite3_clear_bindings(statement_.stmt_);
}

Query& Query::bind(std::string_view text) {
    // Parameters count from 1, while columns count from 0. SQLITE_TRANSIENT makes SQLite copy the
    // value, so temporaries may be bound.
    if (sqlite3_bind_text64(statement_.stmt_, nextIndex_++, text.data(), text.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8) != SQLITE_OK) {
        statement_.db_.fail("cannot bind a value");
    }
    return *this;
}

Query& Query::bind(std::int64_t value) {
    if (sqlite3_bind_int64(statement_.stmt_, nextIndex_++, value) != SQLITE_OK) {
        statement_.db_.fail("cannot bind a value");
    }
    return *this;
}

Query& Query::bindBlob(std::string_view bytes) {
    // A zero-length blob must still be a blob, not NULL.
    static constexpr char empty = 0;
    const char* data = bytes.empty() ? &empty : bytes.data();
    if (sqlite3_bind_blob64(statement_.stmt_, nextIndex_++, data, bytes.size(), SQLITE_TRANSIENT) !=
        SQLITE_OK) {
        statement_.db_.fail("cannot bind a value");
    }
    return *this;
}

bool Query::next() {
    const int rc = sqlite3_step(statement_.stmt_);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    statement_.db_.fail("database error");
}

void Query::run() {
    if (next()) {
        throw Error("a statement expected to return nothing returned a row", SQLITE_MISUSE);
    }
}

std::string Query::text(int column) const {
    const auto* data = sqlite3_column_text(statement_.stmt_, column);
    // Asked for after the text, because fetching the text may convert the value and change its
    // size.
    const int size = sqlite3_column_bytes(statement_.stmt_, column);
    return data == nullptr ? std::string()
                           : std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::string_view Query::blob(int column) const {
    const void* data = sqlite3_column_blob(statement_.stmt_, column);
    const int size = sqlite3_column_bytes(statement_.stmt_, column);
    return data == nullptr ? std::string_view()
                           : std::string_view(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::int64_t Query::integer(int column) const {
    return sqlite3_column_int64(statement_.stmt_, column);
}

Transaction::Transaction(Database& db) : db_(db) {
    // Takes the write lock at once, so what is read inside cannot be changed by another writer
    // before the writes that depend on it.
    db_.execute("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
    if (open_) {
        // Nothing useful can be done if the rollback itself fails; SQLite then rolls back on
        // its own when the connection next starts a transaction or closes.
        sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

void Transaction::commit() {
    db_.execute("COMMIT");
    // Reached only when COMMIT succeeded; if it throws, the destructor still rolls back.
    open_ = false;
}

} // namespace tessaly::service::sqlite
