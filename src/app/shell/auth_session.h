#pragma once

#include <api_endpoints.h>
#include <functional>
#include <optional>
#include <QString>

class QObject;

namespace tessaly {

struct APIResponse;

// What the login and registration screens share: reading a sign-in answer, taking it into
// Storage, and routing a refusal's message to the field it names.
namespace auth {

// 200 and 201 are success for every account call; every other status is a failure.
bool succeeded(const APIResponse& response);

struct SignIn {
    QString token;
    endpoints::UserInfo user;
};

// The token and user of a successful sign-in or registration answer; nullopt when either is
// missing, in which case nobody is signed in.
std::optional<SignIn> signInFrom(const APIResponse& response);

// Sets the in-memory session values: token, user id, e-mail address and creation time.
void applySession(const SignIn& signIn);
// Sets the user values from a session check answer; false when it carries no valid user.
bool applyUser(const APIResponse& response);

// Writes authToken (protected), authTokenSign (now) and keepLoggedIn, saves, and calls `then`
// once the file holds them, unless `context` is gone by then. A failed rewrite is reported
// and the sign-in goes on: the values are in memory for this run.
void storeSignIn(const QString& token, bool keepLoggedIn, QObject* context, std::function<void()> then);

// The refusal's message whatever its target; the empty text when it has none.
QString messageOf(const APIResponse& response);
// The refusal's message when its `target` is `field`, else the empty text.
QString messageFor(const APIResponse& response, const char* field);

} // namespace auth
} // namespace tessaly
