#pragma once

#include "dialogs/vault_icon_choice.h"

#include <QString>

namespace tessaly {

// Creates an own vault from a name, an optional access password and an icon, and appends it
// to the own vaults. (QML knows it as CreateVaultController; the view is CreateVaultDialog.qml.)
class CreateVaultDialog : public VaultIconChoice {
    Q_OBJECT
    QML_NAMED_ELEMENT(CreateVaultController)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY passwordChanged)
public:
    using VaultIconChoice::VaultIconChoice;

    QString name() const { return m_name; }
    void setName(const QString& name);
    QString password() const { return m_password; }
    void setPassword(const QString& password);

    // The create button: nothing happens without a name (after trimming) or an icon, nor while
    // the previous press is still on its way.
    Q_INVOKABLE void create();

Q_SIGNALS:
    void nameChanged();
    void passwordChanged();

private:
    QString m_name;
    QString m_password;
};

} // namespace tessaly
