/*
 * Runs a join in up to three requests: the code check, on a later press the join itself, and after
 * its success a fetch of the vault lists. One button drives both phases, and m_codeVerified
 * decides which request it sends. Busy goes on with the request and off in the handler that ends
 * the step, so a press in between does nothing. Refusals land at the fields they concern or on the
 * error line.
 */
#include "dialogs/join_vault_dialog.h"

#include "shell/auth_session.h"
#include "shell/localization.h"

#include <api_endpoints.h>
#include <QDebug>
#include <storage.h>

namespace tessaly {

// A verified code can no longer be changed: m_codeVerified never goes back to false, so joining
// with another code takes a new controller.
void JoinVaultDialog::setCode(const QString& code) {
    if (!m_codeVerified && code != m_code) {
        m_code = code;
        Q_EMIT codeChanged();
    }
}

void JoinVaultDialog::setSingleUsePassword(const QString& password) {
    if (password != m_singleUsePassword) {
        m_singleUsePassword = password;
        Q_EMIT singleUsePasswordChanged();
    }
}

void JoinVaultDialog::setOwnPassword(const QString& password) {
    if (password != m_ownPassword) {
        m_ownPassword = password;
        Q_EMIT ownPasswordChanged();
    }
}

void JoinVaultDialog::setErrors(const QString& code, const QString& singleUsePassword,
                                const QString& ownPassword) {
    if (code != m_codeError || singleUsePassword != m_singleUsePasswordError ||
        ownPassword != m_ownPasswordError) {
        m_codeError = code;
        m_singleUsePasswordError = singleUsePassword;
        m_ownPasswordError = ownPassword;
        Q_EMIT errorsChanged();
    }
}

void JoinVaultDialog::resetErrors() {
    setErrors({}, {}, {});
    setMessage({});
}

void JoinVaultDialog::_joinVault() {
    if (busy()) {
        return;
    }
    resetErrors();
    // As typed: the code goes into the path untrimmed, as one percent-encoded segment.
    if (m_code.isEmpty()) {
        setErrors(Localization::instance()->text(QStringLiteral("text_error_vault_join_code_empty")), {}, {});
        return;
    }
    setBusy(true);
    if (!m_codeVerified) {
        whenAnswered(endpoints::checkJoin(m_code),
                     [this](const APIResponse& response) { codeChecked(response); });
        return;
    }
    // The single-use password goes out as typed, but an own password is passed on only if the
    // check asked for one.
    whenAnswered(endpoints::join(m_code, m_singleUsePassword,
                                 m_ownPasswordRequired ? m_ownPassword : QString(), iconName()),
                 [this](const APIResponse& response) { joined(response); });
}

void JoinVaultDialog::codeChecked(const APIResponse& response) {
    setBusy(false);
    if (!auth::succeeded(response)) {
        setErrors(auth::messageOf(response), {}, {});
        return;
    }
    // Parsed before anything changes: an unreadable answer leaves the dialog in the first phase,
    // and the next press checks the code again.
    const auto check = endpoints::JoinCheck::fromJson(response.data);
    if (!check) {
        qWarning("The join code check's answer could not be read");
        setMessage(unreadableAnswerText());
        return;
    }
    m_codeVerified = true;
    m_ownPasswordRequired = check->ownPasswordRequired;
    chooseIcon(Storage::iconFromName(check->icon));
    // Emitted last, so a view that reacts to the new phase finds the icon and the password demand
    // already set.
    Q_EMIT phaseChanged();
}

void JoinVaultDialog::joined(const APIResponse& response) {
    qDebug().noquote() << response.toString();
    if (auth::succeeded(response)) {
        // Busy stays on here, so the button cannot send a second join while the lists are fetched.
        refreshSharedVaults();
        return;
    }
    setBusy(false);
    setErrors(auth::messageFor(response, "joinCode"), auth::messageFor(response, "singleuse_password"),
              auth::messageFor(response, "own_password"));
    // A refusal that no shown field takes — no target, an unreachable service, or an own
    // password the vault started to ask for after the code check — goes to the error line.
    const bool shownAtAField = !m_codeError.isEmpty() || !m_singleUsePasswordError.isEmpty() ||
                               (!m_ownPasswordError.isEmpty() && m_ownPasswordRequired);
    // For example, an own_password error alone while m_ownPasswordRequired is false leaves
    // shownAtAField false.
    if (!shownAtAField) {
        setMessage(auth::messageOf(response));
    }
}

void JoinVaultDialog::refreshSharedVaults() {
    // Answers for another sign-in (sign-out and a new sign-in meanwhile) are not taken.
    const auto token = Storage::sessionToken;
    whenAnswered(endpoints::fetchVaults(), [this, token](const APIResponse& response) {
        setBusy(false);
        if (auth::succeeded(response) && Storage::sessionToken == token) {
            // Only the shared vaults are taken from the answer; one that cannot be read leaves the
            // stored list as it is.
            if (const auto lists = endpoints::VaultLists::fromAnswer(response.data)) {
                Storage::vaultShares.set(lists->vaultShares);
            }
        }
        // Joined either way; without the fresh list the vault shows from the next sign-in.
        Q_EMIT closeRequested();
    });
}

} // namespace tessaly
