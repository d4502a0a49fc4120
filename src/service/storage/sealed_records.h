#pragma once

#include "service/storage/data_key.h"
#include "service/storage/repository.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// How the stores seal what they keep secret at rest, the same in every database: each value is
// bound to its row and field, so a sealed value moved elsewhere fails to open.
namespace tessaly::service::sealed {

// An entry's four secret fields, sealed.
struct Entry {
    std::string username;
    std::string password;
    std::string url;
    std::string notes;
};

Entry sealEntry(const DataKey& key, const EntryRecord& entry);

// Opens the sealed fields into `entry`, whose id and vaultId are set. Throws CorruptRecordError
// naming the entry and field when one fails its check.
void openEntry(const DataKey& key, EntryRecord& entry, const Entry& stored);

std::string sealSharePassword(const DataKey& key, const std::string& vaultId, const SharePassword& password);
// Throws CorruptRecordError when the value fails its check.
SharePassword openSharePassword(const DataKey& key, const std::string& vaultId, std::string_view value,
                                std::int64_t expiresAt);

// A live event's data, bound to its vault, number and name.
std::string sealEvent(const DataKey& key, const std::string& vaultId, const VaultEvent& event);
// The stored event with its sealed data opened; its seq and name are set. Throws
// CorruptRecordError when the data fails its check.
VaultEvent openEvent(const DataKey& key, const std::string& vaultId, VaultEvent event,
                     std::string_view sealed);

// Loads the key file, or creates it for a database that has never sealed anything, and checks
// that it is the key the database was sealed with. `storedCheck` is the check value the
// database holds (nullopt: none yet); `storeCheck` keeps a new one.
DataKey openDataKey(const std::optional<std::string>& storedCheck, const std::filesystem::path& keyFile,
                    DataKey::Access access, const std::function<void(const std::string&)>& storeCheck);

// What opening the store would find wrong with the data key, changing nothing: empty when the
// key file loads and is the one `storedCheck` was sealed with, or is missing while the store has
// sealed nothing yet (a start creates it then).
std::string dataKeyProblem(const std::optional<std::string>& storedCheck,
                           const std::filesystem::path& keyFile, DataKey::Access access);

} // namespace tessaly::service::sealed
