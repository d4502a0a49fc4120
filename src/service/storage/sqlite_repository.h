#pragma once

#include "service/storage/repository.h"

#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string_view>

namespace tessaly::service {

// A stored value that fails its authentication check (altered, moved to another row, or under
// another key). Reads throw it rather than hand out or silently drop the value; the message
// names the record and field, never a value.
class CorruptRecordError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct StoreOptions {
    // Where the data key lives; empty: data.key in the data folder.
    std::filesystem::path dataKeyFile;
    // The key is a credential the service manager passes: who may read it is its business.
    bool dataKeyFromServiceManager = false;
    // Decrypted entries kept for listings and syncs, in bytes.
    std::size_t entryCacheBytes = 64 * 1024 * 1024;
};

// The SQLite store in `dataDir` (created, mode 0700, when missing): the database tessaly.db,
// the data key (created with the database, mode 0600) and the lock file tessaly.lock, which
// keeps a second service off the same folder while this one caches entries.
// Throws std::runtime_error with a message fit for the operator when any of them is unusable.
std::unique_ptr<Repository> openSqliteRepository(const std::filesystem::path& dataDir,
                                                 const StoreOptions& options = {});

namespace detail {

// One schema step: `sql` takes the schema from version - 1 to `version`.
struct Migration {
    int version;
    std::string_view sql;
};

// The schema's migrations in order; the last one's version is the current schema version.
std::span<const Migration> schemaMigrations();

// As above with another list of migrations (versions 1, 2, ... in order), for testing upgrades.
std::unique_ptr<Repository> openSqliteRepository(const std::filesystem::path& dataDir,
                                                 std::span<const Migration> migrations,
                                                 const StoreOptions& options = {});

} // namespace detail

} // namespace tessaly::service
