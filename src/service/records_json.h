#pragma once

#include "api_types.h"
#include "repository.h"

#include <optional>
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

} // namespace tessaly::service
