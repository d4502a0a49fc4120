#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;
struct pg_result;

// A thin layer over libpq: connections, parameters sent and results read in binary form (so
// values never pass through text escaping), transactions and a small pool.
namespace tessaly::service::pg {

class Error : public std::runtime_error {
public:
    Error(const std::string& message, std::string sqlState, bool connectionLost)
        : std::runtime_error(message), sqlState_(std::move(sqlState)), connectionLost_(connectionLost) {}

    bool isUniqueViolation() const { return sqlState_ == "23505"; }
    bool connectionLost() const { return connectionLost_; }
    const std::string& sqlState() const { return sqlState_; }

private:
    std::string sqlState_;
    bool connectionLost_;
};

// Where and as whom to connect: a postgresql:// address without a password in it, and the
// password apart (empty: libpq's own sources, PGPASSWORD or the password file).
struct ConnectionSettings {
    std::string url;
    std::string password;
};

// Bound values of one statement, $1, $2, ... in the order added.
class Params {
public:
    Params& text(std::string_view value);
    Params& bytes(std::string_view value);
    Params& integer(std::int64_t value);
    Params& boolean(bool value);
    // A text[] value, for "= ANY($n)".
    Params& textArray(const std::vector<std::string>& values);

    int count() const { return static_cast<int>(values_.size()); }
    const unsigned int* types() const { return types_.data(); }
    const int* lengths() const { return lengths_.data(); }
    const int* formats() const { return formats_.data(); }
    std::vector<const char*> pointers() const;

private:
    void add(std::string value, unsigned int type);

    std::vector<std::string> values_;
    std::vector<unsigned int> types_;
    std::vector<int> lengths_;
    std::vector<int> formats_;
};

class Result {
public:
    explicit Result(pg_result* result) : result_(result) {}
    ~Result();
    Result(Result&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
    Result& operator=(Result&&) = delete;
    Result(const Result&) = delete;

    int rows() const;
    bool isNull(int row, int column) const;
    std::string text(int row, int column) const;     // text, varchar and bytea alike
    std::int64_t integer(int row, int column) const; // int2, int4, int8
    bool boolean(int row, int column) const;
    // Rows changed by an INSERT, UPDATE or DELETE.
    std::int64_t affected() const;

private:
    pg_result* result_;
};

class Connection {
public:
    explicit Connection(const ConnectionSettings& settings);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Result exec(const char* sql, const Params& params = {});
    // Several statements without parameters, as a migration script.
    void script(std::string_view sql);
    bool broken() const;
    // Reads what the server sent an idle connection: a server that ended it (restarted, failed
    // over, or told to terminate it) has closed it, which marks it broken before it is used.
    void notice();
    // Connects again after the connection was lost.
    void reset();
    pg_conn* raw() const { return conn_; }

private:
    [[noreturn]] void fail(const std::string& what, pg_result* result);

    pg_conn* conn_ = nullptr;
};

// BEGIN on construction, ROLLBACK on destruction unless committed.
class Transaction {
public:
    explicit Transaction(Connection& connection, const char* begin = "BEGIN");
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    Connection& connection_;
    bool done_ = false;
};

// Up to `size` connections, made as they are first needed and handed out one caller at a time;
// a connection the server has closed, or that failed, is connected again before it is handed out.
class Pool {
public:
    Pool(const ConnectionSettings& settings, std::size_t size);

    class Lease {
    public:
        Lease(Lease&& other) noexcept : pool_(other.pool_), connection_(other.connection_) {
            other.connection_ = nullptr;
        }
        Lease(const Lease&) = delete;
        ~Lease();
        Connection& operator*() const { return *connection_; }
        Connection* operator->() const { return connection_; }

    private:
        friend class Pool;
        Lease(Pool& pool, Connection* connection) : pool_(pool), connection_(connection) {}
        Pool& pool_;
        Connection* connection_;
    };

    Lease acquire();

private:
    const ConnectionSettings settings_;
    const std::size_t size_;
    std::mutex mutex_;
    std::condition_variable available_;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::vector<Connection*> free_;
};

} // namespace tessaly::service::pg
