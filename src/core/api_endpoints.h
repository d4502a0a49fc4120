#pragma once

#include "api.h"
#include "json.h"
#include "records.h"

#include <optional>
#include <QFuture>
#include <QString>

// Every REST call the client makes, one function each. Bodies are built with their fields in
// the order the service documents; fields the user types are trimmed or sent as typed per
// endpoint, as noted. Variable path segments (ids, join codes) are percent-encoded here, each
// as exactly one segment. Every POST but sign-in and registration carries the session token.
namespace tessaly::endpoints {

// The path segment for an id or a typed code: "a/b?c" stays one segment ("a%2Fb%3Fc").
QString pathSegment(const QString& value);

// POST auth/login; email and password trimmed; no token.
QFuture<APIResponse> login(const QString& email, const QString& password);
// POST auth/register; all three trimmed; no token.
QFuture<APIResponse> registerAccount(const QString& email, const QString& password,
                                     const QString& passwordRepeat);
// GET auth/check with the session token currently held.
QFuture<APIResponse> checkSession();
// DELETE auth/logout.
QFuture<APIResponse> logout();

// GET vaults: {"vaults": [...], "vault_shares": [...]}.
QFuture<APIResponse> fetchVaults();

// POST vaults/create; name and password trimmed (an empty password means no access password).
QFuture<APIResponse> createVault(const QString& name, const QString& iconName, const QString& password);
// PATCH vaults/{id}; name and password trimmed. An empty password keeps the current one;
// removePassword drops it.
QFuture<APIResponse> patchVault(const QString& vaultId, const QString& name, const QString& iconName,
                                const QString& password, bool removePassword);
// DELETE vaults/{id}.
QFuture<APIResponse> deleteVault(const QString& vaultId);

inline constexpr auto removalMarker = "%remove%";

// POST vaults/{id}/add; every text as typed; an empty url or notes goes as the removal marker.
QFuture<APIResponse> addEntry(const QString& vaultId, const QString& name, const QString& username,
                              const QString& password, const QString& url, const QString& notes);
// PATCH vaults/{id}/{entryId}; every text sent as given: the caller passes the empty text for
// a field left unchanged and the removal marker for an emptied url or notes.
QFuture<APIResponse> patchEntry(const QString& vaultId, const QString& entryId, const QString& name,
                                const QString& username, const QString& password, const QString& url,
                                const QString& notes);
// DELETE vaults/{id}/{entryId}.
QFuture<APIResponse> deleteEntry(const QString& vaultId, const QString& entryId);

// Owner side of sharing; each answers with the sharing state (SharingState).
QFuture<APIResponse> getShare(const QString& vaultId);             // GET vaults/{id}/share
QFuture<APIResponse> putShare(const QString& vaultId, bool share); // PUT vaults/{id}/share
QFuture<APIResponse> newSharePassword(const QString& vaultId);     // GET vaults/{id}/share/new
QFuture<APIResponse> deleteSharePassword(const QString& vaultId);  // DELETE vaults/{id}/share

// GET vaults/{code}/join; the code as typed (not trimmed). Answers JoinCheck.
QFuture<APIResponse> checkJoin(const QString& joinCode);
// POST vaults/{code}/join; every text as typed.
QFuture<APIResponse> join(const QString& joinCode, const QString& singleUsePassword,
                          const QString& vaultPasswordHash, const QString& iconName);

// `user` of the sign-in, registration and check answers.
struct UserInfo {
    QString id;
    QString email;
    qint64 createdAt = 0; // ms since the epoch

    // Reads data["user"]; nullopt when it is missing or any field has another type.
    static std::optional<UserInfo> fromAnswer(const Json& data);
};

// The token of a sign-in or registration answer; nullopt when there is none (nobody is
// signed in then) or it is not a text.
std::optional<QString> tokenFromAnswer(const Json& data);

// Both lists of a GET vaults answer, in the order received.
struct VaultLists {
    VaultList vaults;
    SharedVaultList vaultShares;

    // nullopt when the answer does not hold both lists or any record in them is malformed;
    // the reason goes to the diagnostic output.
    static std::optional<VaultLists> fromAnswer(const Json& data);
};

// The answer to PATCH vaults/{id}, read whole before anything of a record changes.
struct VaultChange {
    QString name;
    QString passwordHash; // the empty text when the answer's `password` is absent or null
    QString icon;         // icon name

    static std::optional<VaultChange> fromJson(const Json& data);
};

// The answer to PATCH vaults/{id}/{entryId}, read whole before anything of a record changes.
struct EntryChange {
    QString name;
    QString username;
    QString password;
    QString url;   // the empty text when absent or null
    QString notes; // the empty text when absent or null

    static std::optional<EntryChange> fromJson(const Json& data);
};

struct SharingState {
    struct Code {
        QString value;     // the single-use share password
        qint64 expire = 0; // ms since the epoch
    };

    bool share = false;
    std::optional<Code> code; // present only while a share password exists

    // nullopt when `share` is not a boolean or a present `code` is malformed; a null
    // `code` counts as absent.
    static std::optional<SharingState> fromJson(const Json& data);
};

struct JoinCheck {
    bool ownPasswordRequired = false;
    QString icon; // icon name of the shared vault

    static std::optional<JoinCheck> fromJson(const Json& data);
};

} // namespace tessaly::endpoints
