#pragma once

#include "service/storage/data_key.h"
#include "service/storage/sqlite_db.h"
#include "service/storage/sqlite_repository.h"

#include <filesystem>
#include <span>

// Opening the data folder: its lock, the database's pragmas and schema, and the data key.
namespace tessaly::service::sqlite {

// Holds an exclusive lock on DIR/tessaly.lock for its life, so a second service cannot work on
// the same folder (the repository caches what it wrote).
class DirectoryLock {
public:
    explicit DirectoryLock(const std::filesystem::path& dir);
    ~DirectoryLock(); // closing releases the lock
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

private:
    int fd_ = -1;
};

// Creates the folder, mode 0700, when it is missing.
void prepareDirectory(const std::filesystem::path& dir);
// Creates the database file, mode 0600, when it is missing.
void createPrivateFile(const std::filesystem::path& file);
// WAL, synchronous FULL, foreign keys, a busy timeout; checks that they took.
void configure(Database& db);
// A busy timeout, and no writes at all, for a connection that only reads.
void configureReader(Database& db);
// Applies the steps past PRAGMA user_version, each in its own transaction.
void migrate(Database& db, std::span<const detail::Migration> steps);
// Loads the key file, or creates it for a database that has never sealed anything, and checks
// that it is the key the database was sealed with.
DataKey openDataKey(Database& db, const std::filesystem::path& keyFile, DataKey::Access access);

} // namespace tessaly::service::sqlite
