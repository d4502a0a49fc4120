/*
 * Holds the input for a new vault, sends it to the server and, once the answer is read, adds the
 * vault to the shared list and asks to be closed. The busy flag spans the time from request to
 * answer and keeps create() from sending a second one meanwhile. A failure leaves a message and
 * the dialog open.
 */
#include "dialogs/create_vault_dialog.h"

#include "shell/auth_session.h"

#include <api_endpoints.h>
#include <QDebug>
#include <storage.h>

namespace tessaly {

void CreateVaultDialog::setName(const QString& name) {
    if (name != m_name) {
        m_name = name;
        Q_EMIT nameChanged();
    }
}

void CreateVaultDialog::setPassword(const QString& password) {
    if (password != m_password) {
        m_password = password;
        Q_EMIT passwordChanged();
    }
}

void CreateVaultDialog::create() {
    const QString name = m_name.trimmed();
    // The trimmed name is tested, so one made of spaces alone ends here without a message.
    if (busy() || name.isEmpty() || !hasIcon()) {
        return;
    }
    qDebug().noquote() << QStringLiteral("Vault erstellt: ") + name + QStringLiteral(" mit Icon ") +
                              iconName();
    setMessage({});
    setBusy(true);
    whenAnswered(endpoints::createVault(name, iconName(), m_password.trimmed()),
                 [this](const APIResponse& response) {
                     // Cleared before the outcome is looked at, so that both failure paths allow
                     // another try.
                     setBusy(false);
                     if (!auth::succeeded(response)) {
                         qDebug().noquote() << QStringLiteral("Error: ") + response.toString();
                         setMessage(auth::messageOf(response));
                         return;
                     }
                     VaultPtr vault;
                     try {
                         vault = Vault::fromJson(response.data);
                     } catch (const RecordError& e) {
                         qWarning().noquote() << QStringLiteral("The created vault could not be read: ") +
                                                     QString::fromUtf8(e.what());
                         // The request itself succeeded here, but without a readable record the
                         // list stays as it was.
                         setMessage(unreadableAnswerText());
                         return;
                     }
                     // Works on a copy and hands it over through set(), leaving the list that
                     // others may be reading unchanged.
                     std::vector<VaultPtr> vaults = *Storage::vaults();
                     vaults.push_back(std::move(vault));
                     Storage::vaults.set(makeVaultList(std::move(vaults)));
                     Q_EMIT closeRequested();
                 });
}

} // namespace tessaly
