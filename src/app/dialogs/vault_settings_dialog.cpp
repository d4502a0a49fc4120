/*
 * Copies an own vault's record into editable fields and sends either those or a deletion to the
 * service. The record and the stored vault list change only after a success answer, so a refusal
 * leaves both as they were and shows its message. Saving and deleting share the busy flag, which
 * keeps one from starting while the other is under way.
 */
#include "dialogs/vault_settings_dialog.h"

#include "screens/view_vault_detail.h"
#include "shell/auth_session.h"

#include <api_endpoints.h>
#include <QDebug>
#include <storage.h>

namespace tessaly {

void VaultSettingsDialog::openFor(ViewVaultDetail* detail) {
    if (detail && detail->vault()) {
        open(detail->vault(), detail);
    }
}

void VaultSettingsDialog::open(VaultPtr vault, ViewVaultDetail* detail) {
    m_vault = std::move(vault);
    m_detail = detail;
    setName(m_vault->name());
    // A protected vault starts with the marker and an unprotected one with an empty field, so save
    // can tell an untouched password from a typed one.
    setPassword(m_vault->vaultPassword.isEmpty() ? QString() : hiddenPasswordMarker);
    chooseIcon(m_vault->icon);
}

void VaultSettingsDialog::setName(const QString& name) {
    if (name != m_name) {
        m_name = name;
        Q_EMIT nameChanged();
    }
}

void VaultSettingsDialog::setPassword(const QString& password) {
    if (password != m_password) {
        m_password = password;
        Q_EMIT passwordChanged();
    }
}

void VaultSettingsDialog::setPasswordVisible(bool visible) {
    if (visible != m_passwordVisible) {
        m_passwordVisible = visible;
        Q_EMIT passwordVisibleChanged();
    }
}

void VaultSettingsDialog::setDeleteConfirmationShown(bool shown) {
    if (shown != m_deleteConfirmationShown) {
        m_deleteConfirmationShown = shown;
        Q_EMIT deleteConfirmationShownChanged();
    }
}

void VaultSettingsDialog::save() {
    const QString name = m_name.trimmed();
    const QString password = m_password.trimmed();
    if (!m_vault || busy() || name.isEmpty() || !hasIcon()) {
        return;
    }
    // The marker keeps the password, any other text becomes the new one, and an empty field
    // removes it.
    const bool keep = password == hiddenPasswordMarker;
    // The handler holds its own reference, so the answer is applied to the vault it was sent for
    // even if m_vault is replaced meanwhile.
    const VaultPtr vault = m_vault;
    setMessage({});
    setBusy(true);
    // The marker gives an empty password and false as the last argument; a typed "abc" gives
    // itself and false; blanks trim to nothing and give an empty password and true.
    whenAnswered(
        endpoints::patchVault(vault->id, name, iconName(), keep ? QString() : password, password.isEmpty()),
        [this, vault](const APIResponse& response) {
            setBusy(false);
            if (!auth::succeeded(response)) {
                qDebug().noquote() << response.toString();
                setMessage(auth::messageOf(response));
                return;
            }
            const auto change = endpoints::VaultChange::fromJson(response.data);
            if (!change) {
                qWarning("The vault's save answer could not be read");
                setMessage(unreadableAnswerText());
                return;
            }
            // The new values come from the answer, not from the fields: the password arrives as a
            // hash, which the typed text could not supply.
            vault->vaultPassword = change->passwordHash;
            vault->icon = Storage::iconFromName(change->icon);
            // Last: its listeners (the detail screen's title) see the whole change.
            vault->name.set(change->name);
            Q_EMIT closeRequested();
        });
}

void VaultSettingsDialog::requestDelete() {
    if (m_vault && !busy()) {
        setDeleteConfirmationShown(true);
    }
}

// Once the deletion is sent, the confirmation stays up until the answer. After a refusal it is
// still shown, so the yes can be pressed again.
void VaultSettingsDialog::cancelDelete() {
    if (!busy()) {
        setDeleteConfirmationShown(false);
    }
}

void VaultSettingsDialog::_deleteVault() {
    if (!m_vault || busy() || !m_deleteConfirmationShown) {
        return;
    }
    const VaultPtr vault = m_vault;
    setMessage({});
    setBusy(true);
    whenAnswered(endpoints::deleteVault(vault->id), [this, vault](const APIResponse& response) {
        setBusy(false);
        if (!auth::succeeded(response)) {
            setMessage(auth::messageOf(response));
            return;
        }
        // Changes a copy and stores it as a new list. The erase compares pointers, so it takes out
        // this very record, and nothing if the list no longer holds it.
        std::vector<VaultPtr> vaults = *Storage::vaults();
        std::erase(vaults, vault);
        Storage::vaults.set(makeVaultList(std::move(vaults)));
        setDeleteConfirmationShown(false);
        Q_EMIT closeRequested();
        // Null when the dialog was opened without a detail screen, or when that screen is gone by
        // now.
        if (m_detail) {
            m_detail->leaveDeletedVault();
        }
    });
}

} // namespace tessaly
