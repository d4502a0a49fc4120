#pragma once

#include "service/storage/repository.h"

#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

namespace tessaly::service {

// The SQLite store in `dataDir` (created, mode 0700, when missing): the database tessaly.db,
// the data key (created with the database, mode 0600) and the lock file tessaly.lock, which
// keeps a second service off the same folder while this one caches entries.
// Throws std::runtime_error with a message fit for the operator when any of them is unusable.
std::unique_ptr<Repository> openSqliteRepository(const std::filesystem::path& dataDir,
                                                 const StoreOptions& options = {});

// What opening the store in `dataDir` would find wrong, changing nothing (nothing is created,
// migrated or locked): the folder, the database's schema version and the data key. Empty when
// the store can be opened.
std::string sqliteStoreProblem(const std::filesystem::path& dataDir, const StoreOptions& options);

namespace detail {

// The schema's migrations in order; the last one's version is the current schema version.
std::span<const Migration> schemaMigrations();

// As above with another list of migrations (versions 1, 2, ... in order), for testing upgrades.
std::unique_ptr<Repository> openSqliteRepository(const std::filesystem::path& dataDir,
                                                 std::span<const Migration> migrations,
                                                 const StoreOptions& options = {});

} // namespace detail

} // namespace tessaly::service
