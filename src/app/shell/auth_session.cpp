/*
 * Turns the service's account answers into session state. A sign-in answer is read by
 * signInFrom(), put in memory by applySession() and written to disk by storeSignIn(); these are
 * separate steps that the caller joins. A refused answer goes through the message functions
 * instead, which treat missing or wrongly typed members as no text.
 */
#include "shell/auth_session.h"

#include <api.h>
#include <key_value_store.h>
#include <QDebug>
#include <storage.h>

namespace tessaly::auth {

namespace {

// Gives nullopt for an answer that is not an object, a missing name, or a value that is not a
// string, such as null or a number. get_ref() relies on that last check, since it throws on
// another type.
std::optional<QString> textMember(const Json& object, const char* name) {
    if (!object.is_object()) {
        return std::nullopt;
    }
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) {
        return std::nullopt;
    }
    return toQString(it->get_ref<const std::string&>());
}

} // namespace

bool succeeded(const APIResponse& response) {
    return response.code == 200 || response.code == 201;
}

std::optional<SignIn> signInFrom(const APIResponse& response) {
    if (!succeeded(response)) {
        return std::nullopt;
    }
    auto token = endpoints::tokenFromAnswer(response.data);
    auto user = endpoints::UserInfo::fromAnswer(response.data);
    if (!token || !user) {
        return std::nullopt;
    }
    return SignIn{std::move(*token), std::move(*user)};
}

void applySession(const SignIn& signIn) {
    Storage::sessionToken = signIn.token;
    Storage::userId = signIn.user.id;
    Storage::userEmail = signIn.user.email;
    Storage::userCreatedAt = signIn.user.createdAt;
}

// Looks only at the data, not at the status code, and leaves the session token as it is. Storage
// is untouched when it returns false.
bool applyUser(const APIResponse& response) {
    const auto user = endpoints::UserInfo::fromAnswer(response.data);
    if (!user) {
        return false;
    }
    Storage::userId = user->id;
    Storage::userEmail = user->email;
    Storage::userCreatedAt = user->createdAt;
    return true;
}

void storeSignIn(const QString& token, bool keepLoggedIn, QObject* context, std::function<void()> then) {
    KeyValueStore& store = Storage::store();
    // The three values are written before the one save(), so that it covers them all.
    Storage::setAuthToken(token);
    store.write(storeKeys::authTokenSign, Storage::dependencies().clock());
    store.write(storeKeys::keepLoggedIn, keepLoggedIn);
    store.save();
    store.whenSaved(context, [then = std::move(then)](bool ok) {
        if (!ok) {
            qWarning() << "The sign-in could not be written to disk; it lasts for this run only";
        }
        then();
    });
}

QString messageOf(const APIResponse& response) {
    return textMember(response.data, "message").value_or(QString());
}

// With a target of "email", asking for "email" gives the message and asking for "password" gives
// the empty text. A refusal without a target is seen only through messageOf().
QString messageFor(const APIResponse& response, const char* field) {
    const auto target = textMember(response.data, "target");
    if (!target || *target != QLatin1String(field)) {
        return {};
    }
    return textMember(response.data, "message").value_or(QString());
}

} // namespace tessaly::auth
