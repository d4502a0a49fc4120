#pragma once

#include "dialogs/vault_icon_choice.h"

#include <QString>

namespace tessaly {

// Joins a vault that another person shares, in two phases: the join code is checked first;
// then the single-use share password, an own access password where the vault asks for one,
// and an icon are sent. After the join the shared vaults are fetched again, so the new one is
// listed at once. (QML knows it as JoinVaultController; the view is JoinVaultDialog.qml.)
class JoinVaultDialog : public VaultIconChoice {
    Q_OBJECT
    QML_NAMED_ELEMENT(JoinVaultController)
    // Locked once the code is verified.
    Q_PROPERTY(QString code READ code WRITE setCode NOTIFY codeChanged)
    Q_PROPERTY(QString singleUsePassword READ singleUsePassword WRITE setSingleUsePassword NOTIFY
                   singleUsePasswordChanged)
    Q_PROPERTY(QString ownPassword READ ownPassword WRITE setOwnPassword NOTIFY ownPasswordChanged)
    Q_PROPERTY(bool codeVerified READ codeVerified NOTIFY phaseChanged)
    Q_PROPERTY(bool ownPasswordRequired READ ownPasswordRequired NOTIFY phaseChanged)
    Q_PROPERTY(QString codeError READ codeError NOTIFY errorsChanged)
    Q_PROPERTY(QString singleUsePasswordError READ singleUsePasswordError NOTIFY errorsChanged)
    Q_PROPERTY(QString ownPasswordError READ ownPasswordError NOTIFY errorsChanged)
public:
    using VaultIconChoice::VaultIconChoice;

    QString code() const { return m_code; }
    void setCode(const QString& code);
    QString singleUsePassword() const { return m_singleUsePassword; }
    void setSingleUsePassword(const QString& password);
    QString ownPassword() const { return m_ownPassword; }
    void setOwnPassword(const QString& password);
    bool codeVerified() const { return m_codeVerified; }
    bool ownPasswordRequired() const { return m_ownPasswordRequired; }
    QString codeError() const { return m_codeError; }
    QString singleUsePasswordError() const { return m_singleUsePasswordError; }
    QString ownPasswordError() const { return m_ownPasswordError; }

    // The join button: the code check in the first phase, the join in the second.
    Q_INVOKABLE void _joinVault();

Q_SIGNALS:
    void codeChanged();
    void singleUsePasswordChanged();
    void ownPasswordChanged();
    void phaseChanged();
    void errorsChanged();

private:
    void resetErrors();
    void setErrors(const QString& code, const QString& singleUsePassword, const QString& ownPassword);
    void codeChecked(const APIResponse& response);
    void joined(const APIResponse& response);
    void refreshSharedVaults();

    QString m_code;
    QString m_singleUsePassword;
    QString m_ownPassword;
    bool m_codeVerified = false;
    bool m_ownPasswordRequired = false;
    QString m_codeError;
    QString m_singleUsePasswordError;
    QString m_ownPasswordError;
};

} // namespace tessaly
