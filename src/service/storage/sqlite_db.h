#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace tessaly::service::sqlite {

// A failed SQLite call. The message carries SQLite's text, which names tables and columns,
// never bound values.
class Error : public std::runtime_error {
public:
    Error(const std::string& what, int extendedCode)
        : std::runtime_error(what), extendedCode_(extendedCode) {}
    int extendedCode() const { return extendedCode_; }
    bool isUniqueViolation() const;

private:
    int extendedCode_;
};

class Database {
public:
    // Opens (creating) the file for reading and writing; the caller serialises all use.
    explicit Database(const std::filesystem::path& file);
    // Opens an existing file for reading only.
    struct ReadOnly {};
    Database(const std::filesystem::path& file, ReadOnly);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    sqlite3* handle() const { return db_; }
    // Runs fixed SQL text (schema, pragmas without values); never pass values through here.
    void execute(std::string_view sql);
    std::int64_t changes() const;
    [[noreturn]] void fail(const std::string& what) const;

private:
    sqlite3* db_ = nullptr;
};

// A prepared statement kept for the connection's life.
class Statement {
public:
    Statement(Database& db, std::string_view sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

private:
    friend class Query;
    Database& db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// One use of a Statement: binds parameters in order, steps, reads columns; resets the statement
// and clears its bindings when it goes out of scope.
class Query {
public:
    explicit Query(Statement& statement);
    ~Query();
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    Query& bind(std::string_view text);
    Query& bind(std::int64_t value);
    Query& bindBlob(std::string_view bytes);

    // Steps once: true when a row is available.
    bool next();
    // Steps a statement that returns no rows.
    void run();

    std::string text(int column) const;
    // Valid until the next step.
    std::string_view blob(int column) const;
    std::int64_t integer(int column) const;

private:
    Statement& statement_;
    int nextIndex_ = 1;
};

// BEGIN IMMEDIATE on construction, ROLLBACK on destruction unless committed.
class Transaction {
public:
    explicit Transaction(Database& db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    Database& db_;
    bool open_ = true;
};

} // namespace tessaly::service::sqlite
