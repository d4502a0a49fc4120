/*
 * Wraps libpq so that values travel as big-endian binary in both directions: Params encodes them,
 * Connection runs the statement, and Result decodes the columns and frees the libpq result. Failed
 * statements become an Error carrying the SQL state and whether the connection was lost.
 * Transaction brackets several statements on one connection. Pool hands connections out through a
 * Lease, whose destructor gives them back, and checks each one before it is used.
 */
#include "service/storage/pg_db.h"

#include <algorithm>
#include <cstring>
#include <libpq-fe.h>
#include <poll.h>

namespace tessaly::service::pg {

namespace {

// Type oids of the built-in types we bind.
constexpr unsigned int boolOid = 16;
constexpr unsigned int byteaOid = 17;
constexpr unsigned int int8Oid = 20;
constexpr unsigned int textOid = 25;
constexpr unsigned int textArrayOid = 1009;

// Fills the string from its last byte backwards with the lowest bits first, so 1 in four bytes
// becomes 00 00 00 01. Bits that do not fit into `size` bytes are dropped.
std::string bigEndian(std::uint64_t value, std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        out[size - 1 - i] = static_cast<char>(value & 0xff);
        value >>= 8;
    }
    return out;
}

std::uint64_t fromBigEndian(const char* data, int size) {
    std::uint64_t value = 0;
    for (int i = 0; i < size; ++i) {
        // Without the cast to unsigned char, a byte of 0x80 or more could be sign-extended and
        // overwrite the bytes already read.
        value = (value << 8) | static_cast<unsigned char>(data[i]);
    }
    return value;
}

// Binary array of one dimension: ndim, has-null flag, element type, then length and lower bound,
// then each element as its length and bytes.
std::string binaryTextArray(const std::vector<std::string>& values) {
    std::string out;
    out += bigEndian(values.empty() ? 0 : 1, 4);
    out += bigEndian(0, 4);
    out += bigEndian(textOid, 4);
    if (!values.empty()) {
        out += bigEndian(values.size(), 4);
        out += bigEndian(1, 4);
    }
    for (const auto& value : values) {
        out += bigEndian(value.size(), 4);
        out += value;
    }
    return out;
}

} // namespace

// The four vectors run in parallel and have to grow together, because libpq reads type, length,
// format and value by the same index. Format 1 marks a value as binary.
void Params::add(std::string value, unsigned int type) {
    lengths_.push_back(static_cast<int>(value.size()));
    values_.push_back(std::move(value));
    types_.push_back(type);
    formats_.push_back(1);
}

Params& Params::text(std::string_view value) {
    add(std::string(value), textOid);
    return *this;
}

Params& Params::bytes(std::string_view value) {
    add(std::string(value), byteaOid);
    return *this;
}

Params& Params::integer(std::int64_t value) {
    add(bigEndian(static_cast<std::uint64_t>(value), 8), int8Oid);
    return *this;
}

Params& Params::boolean(bool value) {
    add(std::string(1, value ? '\1' : '\0'), boolOid);
    return *this;
}

Params& Params::textArray(const std::vector<std::string>& values) {
    add(binaryTextArray(values), textArrayOid);
    return *this;
}

// The pointers lead into values_, so they hold only until another value is added or the Params
// goes away. That is why exec asks for them at the last moment rather than add collecting them.
std::vector<const char*> Params::pointers() const {
    std::vector<const char*> out;
    out.reserve(values_.size());
    for (const auto& value : values_) {
        out.push_back(value.data());
    }
    return out;
}

Result::~Result() {
    PQclear(result_);
}

int Result::rows() const {
    return PQntuples(result_);
}

bool Result::isNull(int row, int column) const {
    return PQgetisnull(result_, row, column) != 0;
}

std::string Result::text(int row, int column) const {
    return std::string(PQgetvalue(result_, row, column),
                       static_cast<std::size_t>(PQgetlength(result_, row, column)));
}

std::int64_t Result::integer(int row, int column) const {
    const int size = PQgetlength(result_, row, column);
    const std::uint64_t raw = fromBigEndian(PQgetvalue(result_, row, column), size);
    // Sign-extend the narrower integer types.
    const int shift = 64 - 8 * size;
    // An int2 of -1 arrives as ff ff and reads as 65535; shifted left by 48 and back again as a
    // signed number it is -1. An int8 has shift 0 and needs no widening.
    return shift == 0 ? static_cast<std::int64_t>(raw) : static_cast<std::int64_t>(raw << shift) >> shift;
}

bool Result::boolean(int row, int column) const {
    return PQgetlength(result_, row, column) == 1 && PQgetvalue(result_, row, column)[0] != 0;
}

std::int64_t Result::affected() const {
    const char* count = PQcmdTuples(result_);
    // libpq gives an empty string for commands that have no row count, and stoll would throw on
    // that.
    return *count == '\0' ? 0 : std::stoll(count);
}

Connection::Connection(const ConnectionSettings& settings) {
    std::vector<const char*> keys{"dbname", "application_name", "connect_timeout"};
    std::vector<const char*> values{settings.url.c_str(), "tessaly-service", "10"};
    if (!settings.password.empty()) {
        keys.push_back("password");
        values.push_back(settings.password.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    // The final 1 lets libpq expand the address given under dbname into its separate settings.
    // Both arrays must end in a null pointer, and the strings behind them must live until this
    // call returns.
    conn_ = PQconnectdbParams(keys.data(), values.data(), 1);
    if (conn_ == nullptr) {
        throw Error("cannot connect to the database: out of memory", {}, true);
    }
    if (PQstatus(conn_) != CONNECTION_OK) {
        // libpq's message names host, port and the reason; it never holds the password.
        std::string message = PQerrorMessage(conn_);
        while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
            message.pop_back();
        }
        // The destructor does not run when a constructor throws, so the handle is freed here,
        // after its message has been copied.
        PQfinish(conn_);
        conn_ = nullptr;
        throw Error("cannot connect to the database: " + message, {}, true);
    }
    // Statements name no schema: they work on the public one, whoever connects.
    PQclear(PQexec(conn_, "SET client_min_messages = warning"));
}

Connection::~Connection() {
    PQfinish(conn_);
}

bool Connection::broken() const {
    return PQstatus(conn_) != CONNECTION_OK;
}

void Connection::notice() {
    // An ended connection has the server's last message and then the end of the stream waiting:
    // each read takes in one of them, so read while there is something to read.
    for (int reads = 0; reads < 4 && !broken(); ++reads) {
        pollfd socket{PQsocket(conn_), POLLIN, 0};
        // A timeout of 0 makes poll only look, so an idle connection with nothing waiting costs no
        // delay.
        if (::poll(&socket, 1, 0) <= 0 || PQconsumeInput(conn_) == 0) {
            return;
        }
    }
}

void Connection::reset() {
    PQreset(conn_);
    if (broken()) {
        throw Error(std::string("cannot connect to the database again: ") + PQerrorMessage(conn_), {}, true);
    }
    // The new server session starts with default settings, so the one made by the constructor has
    // to be repeated.
    PQclear(PQexec(conn_, "SET client_min_messages = warning"));
}

// Takes over `result` and frees it. A null result, or one without a primary message, falls back to
// the connection's own message.
void Connection::fail(const std::string& what, pg_result* result) {
    const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    const char* primary = result != nullptr ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    std::string message = what + ": " + (primary != nullptr ? primary : PQerrorMessage(conn_));
    while (!message.empty() && message.back() == '\n') {
        message.pop_back();
    }
    // The error fields point into the result, so they are copied into strings before PQclear frees
    // it.
    const std::string sqlState = state != nullptr ? state : "";
    PQclear(result);
    // Class 08 is a connection exception; a lost connection also shows in the status.
    throw Error(message, sqlState, broken() || sqlState.rfind("08", 0) == 0 || sqlState == "57P01");
}

// The last argument asks for binary results, which the readers in Result depend on. On success the
// returned Result owns the libpq result; on failure `fail` frees it.
Result Connection::exec(const char* sql, const Params& params) {
    const auto pointers = params.pointers();
    pg_result* result = PQexecParams(conn_, sql, params.count(), params.types(), pointers.data(),
                                     params.lengths(), params.formats(), 1);
    const auto status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        fail("database statement failed", result);
    }
    return Result(result);
}

void Connection::script(std::string_view sql) {
    // PQexec needs a terminating null, which a string_view does not promise, hence the copy.
    // Unlike PQexecParams it accepts several statements in one string.
    const std::string text(sql);
    pg_result* result = PQexec(conn_, text.c_str());
    const auto status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        fail("database script failed", result);
    }
    PQclear(result);
}

Transaction::Transaction(Connection& connection, const char* begin) : connection_(connection) {
    connection_.exec(begin);
}

Transaction::~Transaction() {
    // Reached without a commit by an early return or an exception. Nothing may escape from a
    // destructor, so a failing ROLLBACK is swallowed.
    if (!done_ && !connection_.broken()) {
        try {
            connection_.exec("ROLLBACK");
        } catch (const Error&) {
            // The connection is reset before it is used again.
        }
    }
}

void Transaction::commit() {
    connection_.exec("COMMIT");
    // Set only after COMMIT went through; if it throws, the destructor still tries to roll back.
    done_ = true;
}

Pool::Pool(const ConnectionSettings& settings, std::size_t size) : settings_(settings), size_(size) {}

Pool::Lease Pool::acquire() {
    Connection* connection = nullptr;
    bool fresh = false;
    {
        std::unique_lock lock(mutex_);
        // Waits without a time limit until a connection is free or another may be made. A free one
        // is preferred, and the one returned last is taken first.
        available_.wait(lock, [&] { return !free_.empty() || connections_.size() < size_; });
        if (!free_.empty()) {
            connection = free_.back();
            free_.pop_back();
        } else {
            // Counted before it is made, so that others do not make one too many meanwhile.
            connections_.push_back(nullptr);
            fresh = true;
        }
    }
    // Connecting can take seconds, so it happens outside the lock. The null placeholder keeps the
    // place meanwhile; placeholders are interchangeable, so each thread may fill or remove
    // whichever it finds first.
    if (fresh) {
        try {
            auto made = std::make_unique<Connection>(settings_);
            connection = made.get();
            const std::lock_guard lock(mutex_);
            *std::find(connections_.begin(), connections_.end(), nullptr) = std::move(made);
        } catch (...) {
            {
                const std::lock_guard lock(mutex_);
                connections_.erase(std::find(connections_.begin(), connections_.end(), nullptr));
            }
            // Removing the placeholder makes room for another connection, so a waiting caller can
            // try in turn.
            available_.notify_one();
            throw;
        }
    }
    // The lease exists before the checks, so if reset throws, its destructor puts the connection
    // back and a later caller tries to reconnect it.
    Lease lease(*this, connection);
    connection->notice();
    if (connection->broken()) {
        connection->reset();
    }
    return lease;
}

Pool::Lease::~Lease() {
    // A lease that was moved from holds null and must not return the connection a second time.
    if (connection_ == nullptr) {
        return;
    }
    {
        const std::lock_guard lock(pool_.mutex_);
        pool_.free_.push_back(connection_);
    }
    pool_.available_.notify_one();
}

} // namespace tessaly::service::pg
