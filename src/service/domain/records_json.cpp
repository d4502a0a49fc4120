/*
 * Turns stored records into the JSON sent to clients, in two ways. vaultJson and sharedVaultJson
 * build a whole Json tree from entry records, while vaultListingText joins entry texts made
 * beforehand, so a listing does not serialise its entries again. Both ways take the vault members
 * from the same two header functions and the entry members from entryJson, which keeps their
 * shapes alike.
 */
#include "service/domain/records_json.h"

#include "protocol/json_text.h"

namespace tessaly::service {

namespace {

// The vault members before "entries", in the order the client reads them.
Json vaultHeaderJson(const VaultRecord& vault) {
    Json json = Json::object();
    json["id"] = vault.id;
    json["ownerId"] = vault.ownerId;
    json["name"] = vault.name;
    json["icon"] = vault.icon;
    json["createdAt"] = vault.createdAt;
    json["passwordHash"] = vault.passwordHash;
    json["share"] = vault.share;
    return json;
}

// The icon and the password hash come from the membership, not the vault, so each member has their
// own and the owner's hash is not sent. "id" is still the vault's; the membership's goes into
// "shareId".
Json sharedVaultHeaderJson(const Membership& membership, const VaultRecord& vault) {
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
    return json;
}

// Returns a reference, so `entries` has to outlive its use. A vault that is missing from the map
// or has a null list gets the shared empty vector, which is static so that the reference stays
// valid.
const std::vector<ListedEntryPtr>& entriesOf(const std::unordered_map<std::string, EntryList>& entries,
                                             const std::string& vaultId) {
    static const std::vector<ListedEntryPtr> none;
    const auto found = entries.find(vaultId);
    return found != entries.end() && found->second ? *found->second : none;
}

std::size_t textSize(const std::vector<ListedEntryPtr>& entries) {
    // 2 for the brackets, then one comma per entry, which is one too many for a list that is not
    // empty: texts of 100 and 50 bytes give 154, the list takes 153.
    std::size_t size = 2;
    for (const auto& entry : entries) {
        size += entry->json.size() + 1;
    }
    return size;
}

// Appends the header object with one more member, "entries", whose value is the entries' texts.
void appendVault(std::string& out, const Json& header, const std::vector<ListedEntryPtr>& entries) {
    // The header has to hold at least one member, since the text added next starts with a comma.
    // {"id":"a"} becomes {"id":"a","entries":[]} for a vault without entries.
    const std::string text = protocol::toJsonText(header);
    out.append(text, 0, text.size() - 1); // without the closing brace
    out += R"(,"entries":[)";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i != 0) {
            out.push_back(',');
        }
        // Pasted in unchanged, so each text has to be a complete JSON object already.
        out += entries[i]->json;
    }
    out += "]}";
}

} // namespace

// Members are listed one by one, so a field added to User does not reach clients by itself.
Json userJson(const User& user) {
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
    Json list = Json::array();
    for (const auto& entry : entries) {
        list.push_back(entryJson(entry));
    }
    return list;
}

Json vaultJson(const VaultRecord& vault, const std::vector<EntryRecord>& entries) {
    Json json = vaultHeaderJson(vault);
    json["entries"] = entriesJson(entries);
    return json;
}

Json sharedVaultJson(const Membership& membership, const VaultRecord& vault,
                     const std::vector<EntryRecord>& entries) {
    Json json = sharedVaultHeaderJson(membership, vault);
    json["entries"] = entriesJson(entries);
    return json;
}

Json sharingStateJson(const VaultRecord& vault, const std::optional<SharePassword>& password,
                      std::int64_t now) {
    Json json = Json::object();
    json["share"] = vault.share;
    // "code" is left out altogether, not sent as null, when sharing is off, no password is given
    // or it has expired. A password whose expiresAt equals `now` counts as expired.
    if (vault.share && password && password->expiresAt > now) {
        Json code = Json::object();
        code["value"] = password->value;
        code["expire"] = password->expiresAt;
        json["code"] = std::move(code);
    }
    return json;
}

std::string entryText(const EntryRecord& entry) {
    return protocol::toJsonText(entryJson(entry));
}

ListedEntryPtr listedEntry(EntryRecord entry) {
    // Passing entryText keeps listed entries in the same form as those from entryJson.
    return makeListedEntry(std::move(entry), entryText);
}

std::string vaultListingText(const std::vector<VaultRecord>& owned,
                             const std::vector<std::pair<Membership, VaultRecord>>& memberships,
                             const std::unordered_map<std::string, EntryList>& entries) {
    // Headers are a few hundred bytes each; the entries are nearly all of the text.
    std::size_t size = 64;
    // An estimate for reserve only: if it falls short the string just grows, at the cost of a
    // copy.
    for (const auto& vault : owned) {
        size += 512 + textSize(entriesOf(entries, vault.id));
    }
    for (const auto& [membership, vault] : memberships) {
        size += 512 + textSize(entriesOf(entries, vault.id));
    }
    std::string out;
    out.reserve(size);
    // The outer object is written by hand, so its brackets have to match the pieces below. With no
    // vaults at all the result is {"vaults":[],"vault_shares":[]}.
    out += R"({"vaults":[)";
    for (std::size_t i = 0; i < owned.size(); ++i) {
        if (i != 0) {
            out.push_back(',');
        }
        appendVault(out, vaultHeaderJson(owned[i]), entriesOf(entries, owned[i].id));
    }
    out += R"(],"vault_shares":[)";
    for (std::size_t i = 0; i < memberships.size(); ++i) {
        if (i != 0) {
            out.push_back(',');
        }
        const auto& [membership, vault] = memberships[i];
        // Entries are looked up by the vault's id, not the membership's, just as for owned vaults.
        appendVault(out, sharedVaultHeaderJson(membership, vault), entriesOf(entries, vault.id));
    }
    out += "]}";
    return out;
}

} // namespace tessaly::service
