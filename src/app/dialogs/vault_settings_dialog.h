#pragma once

#include "dialogs/vault_icon_choice.h"
#include "screens/view_vault_detail.h"

#include <QPointer>
#include <QString>
#include <records.h>

namespace tessaly {

// Renames an own vault, sets, keeps or removes its access password, gives it another icon,
// and deletes it after a confirmation. Works on the very record the lists and the detail
// screen hold. (QML knows it as VaultSettingsController; the view is VaultSettingsDialog.qml.)
class VaultSettingsDialog : public VaultIconChoice {
    Q_OBJECT
    QML_NAMED_ELEMENT(VaultSettingsController)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    // The marker while the person leaves a protected vault's password alone.
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY passwordChanged)
    Q_PROPERTY(
        bool passwordVisible READ passwordVisible WRITE setPasswordVisible NOTIFY passwordVisibleChanged)
    // Deleting asks first: the vault goes with every member's entries, and cannot come back.
    Q_PROPERTY(
        bool deleteConfirmationShown READ deleteConfirmationShown NOTIFY deleteConfirmationShownChanged)
public:
    // Stands for the current access password, of which the client holds only the hash.
    static inline const QString hiddenPasswordMarker = QStringLiteral("Password is Hidden");

    using VaultIconChoice::VaultIconChoice;

    // The vault the detail screen shows; deleting it leaves that screen for the vault list.
    Q_INVOKABLE void openFor(tessaly::ViewVaultDetail* detail);
    // Reads the record once; later changes of it do not reach the open dialog.
    void open(VaultPtr vault, ViewVaultDetail* detail = nullptr);

    QString name() const { return m_name; }
    void setName(const QString& name);
    QString password() const { return m_password; }
    void setPassword(const QString& password);
    bool passwordVisible() const { return m_passwordVisible; }
    void setPasswordVisible(bool visible);
    bool deleteConfirmationShown() const { return m_deleteConfirmationShown; }

    // The save button: nothing happens without a name (after trimming).
    Q_INVOKABLE void save();
    // The delete button: asks for the confirmation.
    Q_INVOKABLE void requestDelete();
    Q_INVOKABLE void cancelDelete();
    // The confirmation's yes: sends the deletion. Nothing is sent unless the confirmation is shown.
    Q_INVOKABLE void _deleteVault();

Q_SIGNALS:
    void nameChanged();
    void passwordChanged();
    void passwordVisibleChanged();
    void deleteConfirmationShownChanged();

private:
    void setDeleteConfirmationShown(bool shown);

    VaultPtr m_vault;
    QPointer<ViewVaultDetail> m_detail;
    QString m_name;
    QString m_password;
    bool m_passwordVisible = false;
    bool m_deleteConfirmationShown = false;
};

} // namespace tessaly
