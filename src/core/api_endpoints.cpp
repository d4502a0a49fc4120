/*
 * Turns the client's actions into REST calls and the opened answers back into typed values. The
 * request functions build a relative path and a JSON body and pass both to API, which seals and
 * sends them; nothing is kept here between calls. The fromAnswer and fromJson readers work the
 * other way: they fetch each field through the small member helpers, check its type, and give
 * nullopt for a malformed answer, so a caller gets a complete value or none. Fields they do not
 * ask for are ignored.
 */
#include "api_endpoints.h"

#include "secret_wipe.h"

#include <cstdint>
#include <limits>
#include <protocol/envelope.h>
#include <QDebug>

namespace tessaly::endpoints {

namespace {

// Request texts, passwords among them, are encoded straight into the string that the body then
// takes over (moved, not copied): the body is wiped after sealing, and no other copy is left.
std::string text(const QString& value) {
    return utf8Of(value);
}
// The view is trimmed before encoding, so no trimmed QString copy of a password is left in memory.
// Spaces inside the text stay: " a b " becomes "a b".
std::string trimmed(const QString& value) {
    return utf8Of(QStringView(value).trimmed());
}
// Tests for emptiness without trimming: "" becomes the marker, while a single space is sent as
// that space.
std::string orRemovalMarker(const QString& value) {
    return value.isEmpty() ? removalMarker : utf8Of(value);
}

// No leading slash, because API paths are relative to the base URL. An empty id gives "vaults/",
// or "vaults//add" with a suffix; API refuses such an empty segment and completes with
// cannotConnect().
QString vaultPath(const QString& vaultId) {
    return QStringLiteral("vaults/") + pathSegment(vaultId);
}

// Null for a missing name and also when the value is no object, so callers may pass a nested value
// unchecked. A member holding JSON null is found and gives a non-null pointer. The pointer refers
// into `object` and must not outlive it.
const Json* member(const Json& object, const char* name) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// JSON null counts as a wrong type here, while an empty text is a valid value and differs from
// nullopt.
std::optional<QString> textMember(const Json& object, const char* name) {
    const Json* value = member(object, name);
    if (!value || !value->is_string()) {
        return std::nullopt;
    }
    return toQString(value->get_ref<const std::string&>());
}

// Accepts whole numbers alone: 1.0 is stored as a floating-point number and gives nullopt, as does
// the text "1".
std::optional<qint64> integerMember(const Json& object, const char* name) {
    const Json* value = member(object, name);
    if (!value || !value->is_number_integer()) {
        return std::nullopt;
    }
    // The conversion below does not check the range. Without this test 9223372036854775808, one
    // above the largest qint64, would come out as a negative number.
    if (value->is_number_unsigned() &&
        value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())) {
        return std::nullopt;
    }
    return value->get<qint64>();
}

// A text that may also be absent or null, both meaning the empty text.
std::optional<QString> optionalTextMember(const Json& object, const char* name) {
    const Json* value = member(object, name);
    if (!value || value->is_null()) {
        return QString();
    }
    // Any other type, such as 5 or a list, is malformed rather than empty, which lets the readers
    // reject the whole answer.
    if (!value->is_string()) {
        return std::nullopt;
    }
    return toQString(value->get_ref<const std::string&>());
}

// No conversion from other types: 0, 1 and "true" all give nullopt.
std::optional<bool> booleanMember(const Json& object, const char* name) {
    const Json* value = member(object, name);
    if (!value || !value->is_boolean()) {
        return std::nullopt;
    }
    return value->get<bool>();
}

} // namespace

QString pathSegment(const QString& value) {
    // toStdString() yields UTF-8, so the encoder works on UTF-8 bytes.
    return QString::fromLatin1(protocol::percentEncodeSegment(value.toStdString()));
}

QFuture<APIResponse> login(const QString& email, const QString& password) {
    return API::post(QStringLiteral("auth/login"),
                     Json{{"email", trimmed(email)}, {"password", trimmed(password)}});
}

QFuture<APIResponse> registerAccount(const QString& email, const QString& password,
                                     const QString& passwordRepeat) {
    return API::post(QStringLiteral("auth/register"), Json{{"email", trimmed(email)},
                                                           {"password", trimmed(password)},
                                                           {"passwordRepeat", trimmed(passwordRepeat)}});
}

QFuture<APIResponse> checkSession() {
    return API::get(QStringLiteral("auth/check"));
}

QFuture<APIResponse> logout() {
    return API::del(QStringLiteral("auth/logout"));
}

QFuture<APIResponse> fetchVaults() {
    return API::get(QStringLiteral("vaults"));
}

// Since the password is trimmed, one made of spaces alone arrives empty and so creates a vault
// without an access password.
QFuture<APIResponse> createVault(const QString& name, const QString& iconName, const QString& password) {
    return API::post(QStringLiteral("vaults/create"),
                     Json{{"name", trimmed(name)}, {"icon", text(iconName)}, {"password", trimmed(password)}},
                     true);
}

QFuture<APIResponse> patchVault(const QString& vaultId, const QString& name, const QString& iconName,
                                const QString& password, bool removePassword) {
    // Both password fields go out on every call; a mere rename sends "" and false. A new password
    // of spaces alone is trimmed to "" and therefore keeps the current one.
    return API::patch(vaultPath(vaultId), Json{{"name", trimmed(name)},
                                               {"icon", text(iconName)},
                                               {"password", trimmed(password)},
                                               {"remove_password", removePassword}});
}

QFuture<APIResponse> deleteVault(const QString& vaultId) {
    return API::del(vaultPath(vaultId));
}

QFuture<APIResponse> addEntry(const QString& vaultId, const QString& name, const QString& username,
                              const QString& password, const QString& url, const QString& notes) {
    return API::post(vaultPath(vaultId) + QStringLiteral("/add"),
                     Json{{"name", text(name)},
                          {"username", text(username)},
                          {"password", text(password)},
                          {"url", orRemovalMarker(url)},
                          {"notes", orRemovalMarker(notes)}},
                     true);
}

QFuture<APIResponse> patchEntry(const QString& vaultId, const QString& entryId, const QString& name,
                                const QString& username, const QString& password, const QString& url,
                                const QString& notes) {
    // Unlike addEntry, an empty url or notes is not turned into the marker here. Empty means
    // unchanged in this call, so using orRemovalMarker would delete both whenever the user edited
    // just the name.
    return API::patch(vaultPath(vaultId) + QLatin1Char('/') + pathSegment(entryId),
                      Json{{"name", text(name)},
                           {"username", text(username)},
                           {"password", text(password)},
                           {"url", text(url)},
                           {"notes", text(notes)}});
}

QFuture<APIResponse> deleteEntry(const QString& vaultId, const QString& entryId) {
    return API::del(vaultPath(vaultId) + QLatin1Char('/') + pathSegment(entryId));
}

QFuture<APIResponse> getShare(const QString& vaultId) {
    return API::get(vaultPath(vaultId) + QStringLiteral("/share"));
}

QFuture<APIResponse> putShare(const QString& vaultId, bool share) {
    return API::put(vaultPath(vaultId) + QStringLiteral("/share"), Json{{"share", share}});
}

QFuture<APIResponse> newSharePassword(const QString& vaultId) {
    return API::get(vaultPath(vaultId) + QStringLiteral("/share/new"));
}

QFuture<APIResponse> deleteSharePassword(const QString& vaultId) {
    return API::del(vaultPath(vaultId) + QStringLiteral("/share"));
}

// The join code takes the place of the vault id in the path, hence vaultPath. A typed "a/b" asks
// for vaults/a%2Fb/join, and an empty code is never sent because its segment is empty.
QFuture<APIResponse> checkJoin(const QString& joinCode) {
    return API::get(vaultPath(joinCode) + QStringLiteral("/join"));
}

// The hash goes out as the caller gives it; nothing is hashed here.
QFuture<APIResponse> join(const QString& joinCode, const QString& singleUsePassword,
                          const QString& vaultPasswordHash, const QString& iconName) {
    return API::post(vaultPath(joinCode) + QStringLiteral("/join"),
                     Json{{"singleuse_password", text(singleUsePassword)},
                          {"vault_password_hash", text(vaultPasswordHash)},
                          {"icon", text(iconName)}},
                     true);
}

std::optional<UserInfo> UserInfo::fromAnswer(const Json& data) {
    // A `user` that is null or a text passes the test below, but its fields are then not found and
    // the result is still nullopt.
    const Json* user = member(data, "user");
    if (!user) {
        return std::nullopt;
    }
    auto id = textMember(*user, "id");
    auto email = textMember(*user, "email");
    const auto createdAt = integerMember(*user, "createdAt");
    // Checked together before anything is dereferenced, since reading an empty optional is
    // undefined behaviour.
    if (!id || !email || !createdAt) {
        return std::nullopt;
    }
    return UserInfo{std::move(*id), std::move(*email), *createdAt};
}

// An empty token text is returned as an empty QString, not as nullopt.
std::optional<QString> tokenFromAnswer(const Json& data) {
    return textMember(data, "token");
}

// All or nothing: one malformed record in either list discards both. Two empty arrays are a valid
// answer and give two empty lists.
std::optional<VaultLists> VaultLists::fromAnswer(const Json& data) {
    const Json* own = member(data, "vaults");
    const Json* shared = member(data, "vault_shares");
    if (!own || !shared || !own->is_array() || !shared->is_array()) {
        qWarning("The vault lists could not be read: the answer does not hold both lists");
        return std::nullopt;
    }
    // Collected in local vectors first, so an exception halfway through frees what was read and no
    // partial list reaches the caller.
    std::vector<VaultPtr> vaults;
    std::vector<SharedVaultPtr> vaultShares;
    try {
        for (const Json& item : *own) {
            vaults.push_back(Vault::fromJson(item));
        }
        for (const Json& item : *shared) {
            vaultShares.push_back(SharedVault::fromJson(item));
        }
    } catch (const RecordError& e) {
        qWarning().noquote() << QStringLiteral("The vault lists could not be read: ") +
                                    QString::fromUtf8(e.what());
        return std::nullopt;
    }
    return VaultLists{makeVaultList(std::move(vaults)), makeSharedVaultList(std::move(vaultShares))};
}

// {"name": "Bank", "icon": "key"} is accepted with an empty passwordHash, while a `password` of 5
// or a missing icon rejects the answer.
std::optional<VaultChange> VaultChange::fromJson(const Json& data) {
    auto name = textMember(data, "name");
    auto passwordHash = optionalTextMember(data, "password");
    auto icon = textMember(data, "icon");
    if (!name || !passwordHash || !icon) {
        return std::nullopt;
    }
    return VaultChange{std::move(*name), std::move(*passwordHash), std::move(*icon)};
}

// A null url or notes reads as empty, but a null name, username or password rejects the whole
// change, so a caller does not overwrite an entry with half an answer.
std::optional<EntryChange> EntryChange::fromJson(const Json& data) {
    auto name = textMember(data, "name");
    auto username = textMember(data, "username");
    auto password = textMember(data, "password");
    auto url = optionalTextMember(data, "url");
    auto notes = optionalTextMember(data, "notes");
    if (!name || !username || !password || !url || !notes) {
        return std::nullopt;
    }
    return EntryChange{std::move(*name), std::move(*username), std::move(*password), std::move(*url),
                       std::move(*notes)};
}

std::optional<SharingState> SharingState::fromJson(const Json& data) {
    const auto share = booleanMember(data, "share");
    if (!share) {
        return std::nullopt;
    }
    SharingState state{*share, std::nullopt};
    const Json* code = member(data, "code");
    // Half a code fails the whole answer: {"share": true, "code": {"value": "x"}} gives nullopt
    // because `expire` is missing, not a state that seems to have no share password.
    if (code && !code->is_null()) {
        auto value = textMember(*code, "value");
        const auto expire = integerMember(*code, "expire");
        if (!value || !expire) {
            return std::nullopt;
        }
        state.code = Code{std::move(*value), *expire};
    }
    return state;
}

// Both fields are required; a null icon is rejected like a missing one.
std::optional<JoinCheck> JoinCheck::fromJson(const Json& data) {
    const auto required = booleanMember(data, "own_password_required");
    auto icon = textMember(data, "icon");
    if (!required || !icon) {
        return std::nullopt;
    }
    return JoinCheck{*required, std::move(*icon)};
}

} // namespace tessaly::endpoints
