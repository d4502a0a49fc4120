#pragma once

#include "service/domain/ids.h"
#include "service/storage/repository.h"
#include "service/storage/sqlite_repository.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <QTemporaryDir>
#include <QtTest>
#include <sqlite3.h>
#include <string>

// Small builders and a raw view of the database file for the storage tests.
namespace fixture {

using namespace tessaly::service;

inline User user(const std::string& email) {
    return User{newUuid(), email, "$argon2id$v=19$m=256,t=1,p=1$c2FsdA$aGFzaA", 1700000000000};
}

inline VaultRecord vault(const std::string& ownerId, const std::string& name) {
    VaultRecord v;
    v.id = newUuid();
    v.ownerId = ownerId;
    v.name = name;
    v.icon = "lock_outline";
    v.createdAt = 1700000000100;
    return v;
}

inline EntryRecord entry(const std::string& vaultId, const std::string& name) {
    EntryRecord e;
    e.id = newUuid();
    e.vaultId = vaultId;
    e.name = name;
    e.username = name + "-user";
    e.password = name + "-password";
    e.url = "https://" + name + ".example";
    e.notes = name + " notes";
    e.createdAt = 1700000000200;
    return e;
}

inline Membership membership(const std::string& vaultId, const std::string& userId) {
    return Membership{newUuid(), vaultId, userId, "star_border", "", 1700000000300};
}

inline std::string bytesOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A second connection to the database file, as an operator's sqlite3 shell would be.
class RawDb {
public:
    explicit RawDb(const std::filesystem::path& file, int flags = SQLITE_OPEN_READWRITE) {
        if (sqlite3_open_v2(file.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
            qFatal("cannot open %s", file.c_str());
        }
    }
    ~RawDb() { sqlite3_close(db_); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    // First column of the first row as text ("" when there is none).
    std::string scalar(const std::string& sql, const std::string& arg = {}) {
        sqlite3_stmt* st = prepare(sql, arg);
        std::string out;
        if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL) {
            out.assign(static_cast<const char*>(sqlite3_column_blob(st, 0)),
                       std::size_t(sqlite3_column_bytes(st, 0)));
        }
        sqlite3_finalize(st);
        return out;
    }
    long long count(const std::string& sql, const std::string& arg = {}) {
        return std::stoll(scalar(sql, arg));
    }

    // Runs `sql` with up to two bound parameters: a text `arg` and a blob `blob`.
    void exec(const std::string& sql, const std::string& arg = {}, const std::string* blob = nullptr) {
        sqlite3_stmt* st = prepare(sql, arg);
        if (blob != nullptr) {
            sqlite3_bind_blob(st, 2, blob->data(), int(blob->size()), SQLITE_TRANSIENT);
        }
        const int rc = sqlite3_step(st);
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE) {
            qFatal("statement failed: %s", sqlite3_errmsg(db_));
        }
    }

    // Runs several statements, as a script.
    void script(const std::string& sql) {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            qFatal("script failed: %s", message != nullptr ? message : "?");
        }
    }

private:
    sqlite3_stmt* prepare(const std::string& sql, const std::string& arg) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            qFatal("cannot prepare: %s", sqlite3_errmsg(db_));
        }
        if (sqlite3_bind_parameter_count(st) >= 1) {
            sqlite3_bind_text(st, 1, arg.data(), int(arg.size()), SQLITE_TRANSIENT);
        }
        return st;
    }

    sqlite3* db_ = nullptr;
};

// The message of the std::exception `f` throws, or an empty text when it throws none.
template <typename F> QString errorOf(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

} // namespace fixture
