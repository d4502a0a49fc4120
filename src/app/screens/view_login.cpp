/*
 * Takes the user from the sign-in form to the vault list, either by resuming a stored session or
 * by sending the email and password. Both ways meet in _fetchVaults, whose answer, good or bad,
 * ends in finishFetch and the move to the vaults screen. The busy flag goes up before the first
 * call and comes down only where the sign-in or the session check fails, so on success it covers
 * the whole chain. The pauses between steps run through ViewDelay.
 */
#include "screens/view_login.h"

#include "shell/app_routes.h"
#include "shell/auth_session.h"
#include "shell/view_delay.h"

#include <api.h>
#include <api_endpoints.h>
#include <key_value_store.h>
#include <QDebug>
#include <records.h>
#include <secret_wipe.h>
#include <storage.h>

namespace tessaly {

namespace {

QString loggingInText() {
    return QStringLiteral("Logging in..");
}

} // namespace

ViewAuthLogin::ViewAuthLogin(QObject* parent) : QObject(parent) {}

ViewAuthLogin::~ViewAuthLogin() {
    wipe(m_password);
}

void ViewAuthLogin::setEmail(const QString& email) {
    if (m_email != email) {
        m_email = email;
        Q_EMIT emailChanged();
    }
}

void ViewAuthLogin::setPassword(const QString& password) {
    if (replaceSecret(m_password, password)) {
        Q_EMIT passwordChanged();
    }
}

void ViewAuthLogin::forgetPassword() {
    // Uses the setter so that passwordChanged goes out and whatever shows the text can let go of
    // it.
    setPassword(QString());
}

void ViewAuthLogin::setShowPassword(bool show) {
    if (m_showPassword != show) {
        m_showPassword = show;
        Q_EMIT showPasswordChanged();
    }
}

void ViewAuthLogin::setKeepLoggedIn(bool keep) {
    if (m_keepLoggedIn != keep) {
        m_keepLoggedIn = keep;
        Q_EMIT keepLoggedInChanged();
    }
}

void ViewAuthLogin::setBusy(bool busy) {
    if (m_busy != busy) {
        m_busy = busy;
        Q_EMIT busyChanged();
    }
}

void ViewAuthLogin::setStatusText(const QString& text) {
    if (m_statusText != text) {
        m_statusText = text;
        Q_EMIT statusTextChanged();
    }
}

void ViewAuthLogin::setEmailError(const QString& text) {
    if (m_emailError != text) {
        m_emailError = text;
        Q_EMIT emailErrorChanged();
    }
}

void ViewAuthLogin::setPasswordError(const QString& text) {
    if (m_passwordError != text) {
        m_passwordError = text;
        Q_EMIT passwordErrorChanged();
    }
}

// True means that a session check has started, not that the session is valid; the answer comes
// later in _validateToken. Each false return happens before any state of the screen is changed, so
// the form can be shown as it is.
bool ViewAuthLogin::resumeAtOpen() {
    const KeyValueStore& store = Storage::store();
    if (!store.hasData(storeKeys::authToken) || !store.hasData(storeKeys::keepLoggedIn)) {
        return false;
    }
    // Compared as an optional, so a value that reads as nothing fails just like a stored false.
    if (store.read(storeKeys::keepLoggedIn) != std::optional<bool>(true)) {
        return false;
    }
    const auto signedAt = store.read(storeKeys::authTokenSign);
    // Up to and including the last millisecond of the session.
    if (!signedAt || Storage::dependencies().clock() > *signedAt + Storage::sessionLengthMs) {
        return false;
    }
    // A token this account cannot open any more (another user, a new keyring) resumes nothing.
    const auto token = Storage::authToken();
    if (!token) {
        return false;
    }
    setStatusText(loggingInText());
    // Raised before the check starts, so that _login refuses to run beside it.
    setBusy(true);
    _validateToken(*token);
    return true;
}

void ViewAuthLogin::_validateToken(const QString& token) {
    // Has to come before the call, because checkSession() is handed no token.
    Storage::sessionToken = token;
    API::onResponse(endpoints::checkSession(), this, [this](const APIResponse& response) {
        // applyUser runs only on a successful answer, and an answer whose user cannot be applied
        // is treated like a refusal.
        if (auth::succeeded(response) && auth::applyUser(response)) {
            ViewDelay::wait(validatedPauseMs, this, [this] { _fetchVaults(); });
            return;
        }
        qDebug().noquote() << QStringLiteral("Error: ") + response.toString();
        // Reached only on failure; after a valid check the flag stays up through the pause and the
        // vault fetch.
        setBusy(false);
    });
}

void ViewAuthLogin::_login() {
    // A second sign-in while one runs would race it to the vault list.
    if (m_busy) {
        return;
    }
    setStatusText(loggingInText());
    // Messages from an earlier attempt go now, so they do not stand beside the new one while it
    // runs.
    setEmailError({});
    setPasswordError({});
    setBusy(true);
    // The call trims both texts itself, without a copy of the password on the way.
    API::onResponse(endpoints::login(m_email, m_password), this,
                    [this](const APIResponse& response) { loginAnswered(response); });
}

void ViewAuthLogin::loginAnswered(const APIResponse& response) {
    if (auth::succeeded(response)) {
        const auto signIn = auth::signInFrom(response);
        if (!signIn) {
            // Nobody was signed in; the form comes back without a message.
            setBusy(false);
            return;
        }
        // The sign-in has been read from the answer by now and the password is not needed again,
        // so it is dropped before the session is applied and stored.
        forgetPassword();
        auth::applySession(*signIn);
        // The vault fetch hangs on the callback, so it does not start until storeSignIn calls
        // back.
        auth::storeSignIn(signIn->token, m_keepLoggedIn, this, [this] { _fetchVaults(); });
        return;
    }
    setEmailError(auth::messageFor(response, "email"));
    setPasswordError(auth::messageFor(response, "password"));
    // The messages show at once, but the flag stays up for the pause, during which a further
    // _login returns without sending anything.
    ViewDelay::wait(refusedPauseMs, this, [this] { setBusy(false); });
}

void ViewAuthLogin::_fetchVaults() {
    setStatusText(QStringLiteral("Fetching Vaults.."));
    API::onResponse(endpoints::fetchVaults(), this,
                    [this](const APIResponse& response) { fetchAnswered(response); });
}

void ViewAuthLogin::fetchAnswered(const APIResponse& response) {
    // A refused call and an answer that cannot be read both end as nullopt and take the same path
    // below.
    const auto lists =
        auth::succeeded(response) ? endpoints::VaultLists::fromAnswer(response.data) : std::nullopt;
    if (lists) {
        Storage::vaults.set(lists->vaults);
        Storage::vaultShares.set(lists->vaultShares);
        finishFetch(vaultsLoadedPauseMs);
        return;
    }
    // Replaces whatever lists were held before, so the vaults screen does not show those of an
    // earlier load. A failed fetch does not undo the sign-in: the route is the same, only the
    // pause differs.
    Storage::vaults.set(makeVaultList());
    Storage::vaultShares.set(makeSharedVaultList());
    finishFetch(vaultsFailedPauseMs);
}

void ViewAuthLogin::finishFetch(int pauseMs) {
    // The timer start and the route change both wait for the pause, in that order.
    ViewDelay::wait(pauseMs, this, [] {
        // Counts from the stored sign-in time, so a resumed session keeps its first expiry.
        Storage::startSessionTimer();
        // The overlay stays until the screen is gone.
        RouteHelper::goTo(QStringLiteral("/vaults"));
    });
}

} // namespace tessaly
