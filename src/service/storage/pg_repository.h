#pragma once

#include "service/storage/pg_db.h"
#include "service/storage/repository.h"

#include <memory>
#include <span>

namespace tessaly::service {

// The PostgreSQL store that several service instances share. Its schema is brought up to date
// on opening (one instance at a time, under an advisory lock); the data key is the same file on
// every instance (options.dataKeyFile, required). Decrypted entries are cached per vault and
// tagged with the vault's entries version, which every entry change raises in the database, so
// a list another instance has changed since is read again rather than handed out.
// Throws std::runtime_error with a message fit for the operator when the database or the key
// is unusable.
std::unique_ptr<Repository> openPostgresRepository(const pg::ConnectionSettings& settings,
                                                   const StoreOptions& options);

// What opening the PostgreSQL store would find wrong, changing nothing: the connection, the
// schema version and the data key. Empty when the store can be opened.
std::string postgresStoreProblem(const pg::ConnectionSettings& settings, const StoreOptions& options);

namespace detail {

std::span<const Migration> postgresSchemaMigrations();

std::unique_ptr<Repository> openPostgresRepository(const pg::ConnectionSettings& settings,
                                                   std::span<const Migration> migrations,
                                                   const StoreOptions& options);

} // namespace detail

} // namespace tessaly::service
