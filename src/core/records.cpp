/*
 * Builds vaults, shared vaults and their entries from JSON. Each fromJson reads its keys through
 * RequiredKeys, whose RecordError leaves the function before the half-filled record is returned. A
 * vault's own keys are strict, while its entries pass through readEntries, which catches that
 * error and keeps what it has so far.
 */
#include "records.h"

#include "required_keys.h"
#include "storage.h"

namespace tessaly {

namespace {

// Entries never make a vault fail: a malformed list gives no entries, a malformed entry
// ends the list at that point.
VaultEntryList readEntries(const Json& json) {
    const auto it = json.find("entries");
    if (it == json.end() || !it->is_array()) {
        return makeEntryList();
    }
    const Json::array_t& list = it->get_ref<const Json::array_t&>();
    for (const Json& element : list) {
        // This check covers the whole list before any entry is built: [valid, 5, valid] gives no
        // entries, while [valid, object without "name", valid] gives one.
        if (!element.is_object()) {
            return makeEntryList();
        }
    }
    std::vector<VaultEntryPtr> entries;
    entries.reserve(list.size());
    for (const Json& element : list) {
        try {
            entries.push_back(VaultEntry::fromJson(element));
        } catch (const RecordError&) {
            break;
        }
    }
    return makeEntryList(std::move(entries));
}

} // namespace

// Each call gives a new pointer that is not null. Observable compares lists by pointer, so setting
// a fresh one tells the listeners even if its contents are the same.
VaultEntryList makeEntryList(std::vector<VaultEntryPtr> entries) {
    return std::make_shared<const std::vector<VaultEntryPtr>>(std::move(entries));
}

VaultList makeVaultList(std::vector<VaultPtr> vaults) {
    return std::make_shared<const std::vector<VaultPtr>>(std::move(vaults));
}

SharedVaultList makeSharedVaultList(std::vector<SharedVaultPtr> vaults) {
    return std::make_shared<const std::vector<SharedVaultPtr>>(std::move(vaults));
}

// The order of the reads decides which key an error names: with "name" and "url" both missing, it
// is "name".
VaultEntryPtr VaultEntry::fromJson(const Json& json) {
    const RequiredKeys keys(json, "entry");
    auto entry = std::make_shared<VaultEntry>();
    entry->id = keys.text("id");
    const QString name = keys.text("name");
    const QString username = keys.text("username");
    const QString password = keys.text("password");
    const QString url = keys.text("url");
    const QString notes = keys.text("notes");
    keys.time("createdAt"); // checked, not kept
    entry->name.set(name);
    entry->username.set(username);
    entry->password.set(password);
    entry->url.set(url);
    entry->notes.set(notes);
    return entry;
}

std::shared_ptr<Vault> Vault::fromJson(const Json& json) {
    const RequiredKeys keys(json, "vault");
    auto vault = std::make_shared<Vault>();
    vault->id = keys.text("id");
    vault->ownerId = keys.text("ownerId");
    const QString name = keys.text("name");
    vault->icon = Storage::iconFromName(keys.text("icon"));
    vault->createdAt = keys.time("createdAt");
    // The key must be present even for a vault without an access password, which sends an empty
    // text.
    vault->vaultPassword = keys.text("passwordHash");
    const bool share = keys.boolean("share");
    vault->name.set(name);
    vault->share.set(share);
    // Read straight from the JSON and not through keys, so a missing "entries" gives an empty list
    // instead of an error.
    vault->entries.set(readEntries(json));
    return vault;
}

// Repeats the reads of Vault::fromJson, which creates a plain Vault and so cannot fill shareId and
// joinedAt; a key added there is not read here.
std::shared_ptr<SharedVault> SharedVault::fromJson(const Json& json) {
    const RequiredKeys keys(json, "shared vault");
    auto vault = std::make_shared<SharedVault>();
    vault->shareId = keys.text("shareId");
    vault->id = keys.text("id");
    vault->ownerId = keys.text("ownerId");
    const QString name = keys.text("name");
    vault->icon = Storage::iconFromName(keys.text("icon"));
    vault->createdAt = keys.time("createdAt");
    vault->joinedAt = keys.time("joinedAt");
    vault->vaultPassword = keys.text("passwordHash");
    const bool share = keys.boolean("share");
    vault->name.set(name);
    vault->share.set(share);
    vault->entries.set(readEntries(json));
    return vault;
}

} // namespace tessaly
