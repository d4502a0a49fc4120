#include "records.h"

#include "storage.h"

#include <limits>

namespace tessaly {

namespace {

// Times are accepted within ±100,000,000 days of the epoch, the range that date libraries
// (and the service's own runtime) can represent; negative values are dates before 1970 and
// stay valid. Anything outside cannot be shown as a date and marks a broken record.
constexpr qint64 maxTimeMs = 8'640'000'000'000'000;

// Reads one required key after another, in the order the caller asks for them, so the error
// names the first key that is wrong. Messages name the key only: values may be secrets.
class RequiredKeys {
public:
    RequiredKeys(const Json& json, const char* record) : m_json(json), m_record(record) {
        if (!m_json.is_object()) {
            throw RecordError(std::string(m_record) + ": not a JSON object");
        }
    }

    QString text(const char* key) const {
        const Json& value = find(key);
        if (!value.is_string()) {
            fail(key, "a text");
        }
        return toQString(value.get_ref<const std::string&>());
    }

    qint64 time(const char* key) const {
        const Json& value = find(key);
        if (!value.is_number_integer()) {
            fail(key, "an integer");
        }
        if (value.is_number_unsigned()) {
            const auto ms = value.get<std::uint64_t>();
            if (ms > static_cast<std::uint64_t>(maxTimeMs)) {
                fail(key, "a valid time");
            }
            return static_cast<qint64>(ms);
        }
        const auto ms = value.get<std::int64_t>();
        if (ms > maxTimeMs || ms < -maxTimeMs) {
            fail(key, "a valid time");
        }
        return ms;
    }

    bool boolean(const char* key) const {
        const Json& value = find(key);
        if (!value.is_boolean()) {
            fail(key, "a boolean");
        }
        return value.get<bool>();
    }

private:
    const Json& find(const char* key) const {
        const auto it = m_json.find(key);
        if (it == m_json.end()) {
            throw RecordError(std::string(m_record) + ": key \"" + key + "\" is missing");
        }
        return *it;
    }

    [[noreturn]] void fail(const char* key, const char* expected) const {
        throw RecordError(std::string(m_record) + ": key \"" + key + "\" must be " + expected);
    }

    const Json& m_json;
    const char* m_record;
};

// Entries never make a vault fail: a malformed list gives no entries, a malformed entry
// ends the list at that point.
VaultEntryList readEntries(const Json& json) {
    const auto it = json.find("entries");
    if (it == json.end() || !it->is_array()) {
        return makeEntryList();
    }
    for (const Json& element : *it) {
        if (!element.is_object()) {
            return makeEntryList();
        }
    }
    std::vector<VaultEntryPtr> entries;
    entries.reserve(it->size());
    for (const Json& element : *it) {
        try {
            entries.push_back(VaultEntry::fromJson(element));
        } catch (const RecordError&) {
            break;
        }
    }
    return makeEntryList(std::move(entries));
}

} // namespace

VaultEntryList makeEntryList(std::vector<VaultEntryPtr> entries) {
    return std::make_shared<const std::vector<VaultEntryPtr>>(std::move(entries));
}

VaultList makeVaultList(std::vector<VaultPtr> vaults) {
    return std::make_shared<const std::vector<VaultPtr>>(std::move(vaults));
}

SharedVaultList makeSharedVaultList(std::vector<SharedVaultPtr> vaults) {
    return std::make_shared<const std::vector<SharedVaultPtr>>(std::move(vaults));
}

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
    vault->vaultPassword = keys.text("passwordHash");
    const bool share = keys.boolean("share");
    vault->name.set(name);
    vault->share.set(share);
    vault->entries.set(readEntries(json));
    return vault;
}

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
