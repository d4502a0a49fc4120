/*
 * Carries a registration from the typed form to a signed-in session. _register() clears the old
 * errors and sends the request. registerAnswered() then either turns the answer into a session,
 * stores it and moves on to the vault list, or ends the attempt with attemptFinished() and stays
 * on the form. The setters notify only on a change, so a QML binding that writes the same value
 * back stops there.
 */
#include "screens/view_register.h"

#include "shell/app_routes.h"
#include "shell/auth_session.h"

#include <api.h>
#include <api_endpoints.h>
#include <storage.h>
#include <records.h>
#include <secret_wipe.h>

namespace tessaly {

ViewAuthRegister::ViewAuthRegister(QObject* parent) : QObject(parent) {}

ViewAuthRegister::~ViewAuthRegister() {
    // Without a successful registration the typed passwords are still held here, so they are wiped
    // along with the form.
    wipe(m_password);
    wipe(m_passwordRepeat);
}

void ViewAuthRegister::setEmail(const QString& email) {
    if (m_email != email) {
        m_email = email;
        Q_EMIT emailChanged();
    }
}

void ViewAuthRegister::setPassword(const QString& password) {
    if (replaceSecret(m_password, password)) {
        Q_EMIT passwordChanged();
    }
}

void ViewAuthRegister::setPasswordRepeat(const QString& passwordRepeat) {
    if (replaceSecret(m_passwordRepeat, passwordRepeat)) {
        Q_EMIT passwordRepeatChanged();
    }
}

void ViewAuthRegister::setShowPassword(bool show) {
    if (m_showPassword != show) {
        m_showPassword = show;
        Q_EMIT showPasswordChanged();
    }
}

void ViewAuthRegister::setShowRepeat(bool show) {
    if (m_showRepeat != show) {
        m_showRepeat = show;
        Q_EMIT showRepeatChanged();
    }
}

// Each text is compared on its own, so only the fields whose message differs notify. Three empty
// strings clear the form's errors.
void ViewAuthRegister::setErrors(const QString& email, const QString& password, const QString& repeat) {
    if (m_emailError != email) {
        m_emailError = email;
        Q_EMIT emailErrorChanged();
    }
    if (m_passwordError != password) {
        m_passwordError = password;
        Q_EMIT passwordErrorChanged();
    }
    if (m_repeatError != repeat) {
        m_repeatError = repeat;
        Q_EMIT repeatErrorChanged();
    }
}

void ViewAuthRegister::_register() {
    setErrors({}, {}, {});
    // The call trims the texts itself, without a copy of the passwords on the way.
    API::onResponse(endpoints::registerAccount(m_email, m_password, m_passwordRepeat), this,
                    [this](const APIResponse& response) { registerAnswered(response); });
}

void ViewAuthRegister::registerAnswered(const APIResponse& response) {
    if (auth::succeeded(response)) {
        const auto signIn = auth::signInFrom(response);
        // A successful answer without a usable sign-in shows no error text, because _register()
        // has already cleared all three, and the typed passwords stay in the form.
        if (!signIn) {
            Q_EMIT attemptFinished();
            return;
        }
        // The typed passwords have served their purpose.
        setPassword(QString());
        setPasswordRepeat(QString());
        auth::applySession(*signIn);
        // A new account is never kept signed in: the next start shows the login form.
        auth::storeSignIn(signIn->token, false, this, [] {
            Storage::startSessionTimer();
            // A new account has no vaults yet; there is nothing to ask the service for.
            Storage::vaults.set(makeVaultList());
            Storage::vaultShares.set(makeSharedVaultList());
            // Comes last because the vault list fills its sections from both global lists as it is
            // built.
            RouteHelper::goTo(QStringLiteral("/vaults"));
        });
        return;
    }
    setErrors(auth::messageFor(response, "email"), auth::messageFor(response, "password"),
              auth::messageFor(response, "passwordRepeat"));
    // Emitted after the texts are set, so a handler can already read this attempt's errors.
    Q_EMIT attemptFinished();
}

} // namespace tessaly
