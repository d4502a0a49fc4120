#pragma once

#include "service/storage/repository.h"
#include "service/transport/api_types.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessaly::service {

// The JSON records the client reads, keys in the order it reads them.

// {"id", "email", "createdAt"}
Json userJson(const User& user);
// {"id", "name", "username", "password", "url", "notes", "createdAt"}
Json entryJson(const EntryRecord& entry);
Json entriesJson(const std::vector<EntryRecord>& entries);
// {"id", "ownerId", "name", "icon", "createdAt", "passwordHash", "share", "entries"}
Json vaultJson(const VaultRecord& vault, const std::vector<EntryRecord>& entries);
// {"shareId", "id", "ownerId", "name", "icon", "createdAt", "joinedAt", "passwordHash", "share",
// "entries"}: icon and passwordHash are the member's own.
Json sharedVaultJson(const Membership& membership, const VaultRecord& vault,
                     const std::vector<EntryRecord>& entries);
// {"share", "code": {"value", "expire"}}, the code only while sharing is on and the password is
// still valid at `now`.
Json sharingStateJson(const VaultRecord& vault, const std::optional<SharePassword>& password,
                      std::int64_t now);

// The entry's record as compact JSON text, as listings send it: the EntryTextMaker the service
// gives its store. Throws protocol::EnvelopeError when a value is not UTF-8, since such an entry
// could never be sent.
std::string entryText(const EntryRecord& entry);
// The entry with that text.
ListedEntryPtr listedEntry(EntryRecord entry);

// The vaults listing {"vaults": [vaultJson...], "vault_shares": [sharedVaultJson...]} as compact
// JSON text, byte for byte what toJsonText() writes for the same tree, with the entries' texts
// copied in. A vault missing from `entries` is listed without entries.
std::string vaultListingText(const std::vector<VaultRecord>& owned,
                             const std::vector<std::pair<Membership, VaultRecord>>& memberships,
                             const std::unordered_map<std::string, EntryList>& entries);

} // namespace tessaly::service
