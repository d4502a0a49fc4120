/*
 * Seals and opens the stores' secret values with a DataKey, passing along with each value a
 * context string built from the row's ids and its field, expiry or event number. Opening rebuilds
 * the string from the row being read, so a value sealed for another place does not open and ends
 * as a CorruptRecordError. The key itself is proved against a check value kept in the database:
 * openDataKey loads or creates the key and stores the check when there is none, while
 * dataKeyProblem judges the same situation without writing.
 */
#include "service/storage/sealed_records.h"

namespace tessaly::service::sealed {

namespace {

// A value sealed under the data key when the database is first opened: a later start with
// another key file is refused instead of failing on every read.
constexpr std::string_view keyCheckContext = "tessaly/key-check";
// Compared after opening, too. Changing this text or the context above would make a database that
// holds a check value refuse its own key.
constexpr std::string_view keyCheckText = "tessaly data key";

// The length shows where the text ends, so ids joined together cannot be split another way: "ab"
// and "c" give 2:ab1:c, while "a" and "bc" give 1:a2:bc.
std::string lengthPrefixed(std::string_view text) {
    return std::to_string(text.size()) + ':' + std::string(text);
}

// Binds a sealed entry value to its vault, entry and field: the shared part of a row's contexts.
std::string entryContextPrefix(std::string_view vaultId, std::string_view entryId) {
    return "tessaly/entry/" + lengthPrefixed(vaultId) + lengthPrefixed(entryId);
}

// Binds a sealed share password to its vault and expiry, so neither can be changed unnoticed.
std::string shareContext(std::string_view vaultId, std::int64_t expiresAt) {
    return "tessaly/share/" + lengthPrefixed(vaultId) + std::to_string(expiresAt);
}

// Event 7 named "x" of vault "v1" gives tessaly/event/2:v17/x. The length ends the id after two
// characters and the slash ends the number; the name comes last and needs no mark.
std::string eventContext(std::string_view vaultId, const VaultEvent& event) {
    return "tessaly/event/" + lengthPrefixed(vaultId) + std::to_string(event.seq) + "/" + event.name;
}

} // namespace

// event.seq must already be the number the event is stored under, because it goes into the
// context.
std::string sealEvent(const DataKey& key, const std::string& vaultId, const VaultEvent& event) {
    return key.seal(event.data, eventContext(vaultId, event));
}

VaultEvent openEvent(const DataKey& key, const std::string& vaultId, VaultEvent event,
                     std::string_view sealed) {
    auto opened = key.open(sealed, eventContext(vaultId, event));
    if (!opened) {
        throw CorruptRecordError("event " + std::to_string(event.seq) + " of vault " + vaultId +
                                 " fails its integrity check");
    }
    event.data = std::move(*opened);
    return event;
}

// The entry's name is not among the sealed fields. The id and vaultId must be final, as they are
// part of what each field is bound to.
Entry sealEntry(const DataKey& key, const EntryRecord& entry) {
    std::string context = entryContextPrefix(entry.vaultId, entry.id);
    const std::size_t prefix = context.size();
    const auto sealField = [&](const std::string& value, std::string_view field) {
        // Cuts off the previous field's name, so one string serves the four fields without
        // rebuilding the ids.
        context.resize(prefix);
        context += field;
        return key.seal(value, context);
    };
    return Entry{sealField(entry.username, "username"), sealField(entry.password, "password"),
                 sealField(entry.url, "url"), sealField(entry.notes, "notes")};
}

// Fields are replaced as they open: if "url" fails, username and password have already been
// written into `entry`.
void openEntry(const DataKey& key, EntryRecord& entry, const Entry& stored) {
    std::string context = entryContextPrefix(entry.vaultId, entry.id);
    const std::size_t prefix = context.size();
    const auto openField = [&](const std::string& value, std::string_view field) {
        context.resize(prefix);
        context += field;
        auto opened = key.open(value, context);
        if (!opened) {
            throw CorruptRecordError("entry " + entry.id + " of vault " + entry.vaultId + ": the stored " +
                                     std::string(field) + " fails its integrity check");
        }
        return std::move(*opened);
    };
    entry.username = openField(stored.username, "username");
    entry.password = openField(stored.password, "password");
    entry.url = openField(stored.url, "url");
    entry.notes = openField(stored.notes, "notes");
}

std::string sealSharePassword(const DataKey& key, const std::string& vaultId, const SharePassword& password) {
    return key.seal(password.value, shareContext(vaultId, password.expiresAt));
}

SharePassword openSharePassword(const DataKey& key, const std::string& vaultId, std::string_view value,
                                std::int64_t expiresAt) {
    auto opened = key.open(value, shareContext(vaultId, expiresAt));
    if (!opened) {
        throw CorruptRecordError("the share password of vault " + vaultId + " fails its integrity check");
    }
    return SharePassword{std::move(*opened), expiresAt};
}

DataKey openDataKey(const std::optional<std::string>& storedCheck, const std::filesystem::path& keyFile,
                    DataKey::Access access, const std::function<void(const std::string&)>& storeCheck) {
    std::error_code ec;
    // exists() follows links and reports a dangling one as missing; is_symlink() still sees it, so
    // a broken link goes to load() and is not taken for a first start.
    const bool keyExists = std::filesystem::is_symlink(keyFile, ec) || std::filesystem::exists(keyFile, ec);
    // Must come before the key is created: a fresh key could not open what the database already
    // holds.
    if (!keyExists && storedCheck) {
        throw std::runtime_error("data key file " + keyFile.string() +
                                 " is missing, but the database holds values sealed under it; "
                                 "restore the key file from your backup");
    }
    DataKey key = keyExists ? DataKey::load(keyFile, access) : DataKey::create(keyFile);
    if (storedCheck) {
        const auto opened = key.open(*storedCheck, keyCheckContext);
        if (!opened || *opened != keyCheckText) {
            throw std::runtime_error(
                "data key file " + keyFile.string() +
                " does not belong to this database; restore the key it was created with");
        }
    } else {
        // Also reached when a key file exists but no check was stored, as after a start that
        // stopped between creating the file and this call; the existing key is then adopted.
        storeCheck(key.seal(keyCheckText, keyCheckContext));
    }
    return key;
}

std::string dataKeyProblem(const std::optional<std::string>& storedCheck,
                           const std::filesystem::path& keyFile, DataKey::Access access) {
    std::error_code ec;
    const bool keyExists = std::filesystem::is_symlink(keyFile, ec) || std::filesystem::exists(keyFile, ec);
    if (!keyExists) {
        return storedCheck ? "data key file " + keyFile.string() +
                                 " is missing, but the database holds values sealed under it"
                           : std::string();
    }
    // load() reports an unusable file by throwing, and its message becomes the answer.
    try {
        const DataKey key = DataKey::load(keyFile, access);
        if (storedCheck) {
            const auto opened = key.open(*storedCheck, keyCheckContext);
            if (!opened || *opened != keyCheckText) {
                return "data key file " + keyFile.string() + " does not belong to this database";
            }
        }
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

} // namespace tessaly::service::sealed
