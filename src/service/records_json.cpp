/*
 * Builds the JSON records for users, entries, vaults and sharing state from plain structs. Each
 * function fills a new object from its arguments and keeps no state. Both vault builders nest the
 * list from entriesJson, which in turn calls entryJson for each entry, so a field added there
 * shows up in owned and joined vaults alike.
 */
#include "records_json.h"

namespace tessaly::service {

Json userJson(const User& user) {
    // User also carries a password hash, which is left out of this record.
    Json json = Json::object();
    json["id"] = user.id;
    json["email"] = user.email;
    json["createdAt"] = user.createdAt;
    return json;
}

Json entryJson(const EntryRecord& entry) {
    Json json = Json::object();
    json["id"] = entry.id;
    json["name"] = entry.name;
    json["username"] = entry.username;
    json["password"] = entry.password;
    json["url"] = entry.url;
    json["notes"] = entry.notes;
    json["createdAt"] = entry.createdAt;
    return json;
}

Json entriesJson(const std::vector<EntryRecord>& entries) {
    // Starting from an explicit array gives a vault without entries an empty list instead of null.
    Json list = Json::array();
    for (const auto& entry : entries) {
        list.push_back(entryJson(entry));
    }
    return list;
}

Json vaultJson(const VaultRecord& vault, const std::vector<EntryRecord>& entries) {
    Json json = Json::object();
    json["id"] = vault.id;
    json["ownerId"] = vault.ownerId;
    json["name"] = vault.name;
    json["icon"] = vault.icon;
    json["createdAt"] = vault.createdAt;
    json["passwordHash"] = vault.passwordHash;
    json["share"] = vault.share;
    json["entries"] = entriesJson(entries);
    return json;
}

Json sharedVaultJson(const Membership& membership, const VaultRecord& vault,
                     const std::vector<EntryRecord>& entries) {
    Json json = Json::object();
    json["shareId"] = membership.id;
    json["id"] = vault.id;
    json["ownerId"] = vault.ownerId;
    json["name"] = vault.name;
    json["icon"] = membership.icon;
    json["createdAt"] = vault.createdAt;
    json["joinedAt"] = membership.joinedAt;
    json["passwordHash"] = membership.passwordHash;
    json["share"] = vault.share;
    json["entries"] = entriesJson(entries);
    return json;
}

Json sharingStateJson(const VaultRecord& vault, const std::optional<SharePassword>& password,
                      std::int64_t now) {
    Json json = Json::object();
    json["share"] = vault.share;
    // The expiry is exclusive: a password with expiresAt 1000 is shown at now 999 and left out at
    // 1000, the same limit joinVault applies.
    if (vault.share && password && password->expiresAt > now) {
        Json code = Json::object();
        code["value"] = password->value;
        code["expire"] = password->expiresAt;
        json["code"] = std::move(code);
    }
    return json;
}

} // namespace tessaly::service
