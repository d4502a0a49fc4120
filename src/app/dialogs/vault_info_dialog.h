#pragma once

#include "dialogs/dialog_controller.h"
#include "screens/view_vault_detail.h"

#include <QString>
#include <records.h>

namespace tessaly {

// Shows, read-only, the identifier and the dates of an own or a shared vault, each copyable.
// Read once as the dialog opens. (QML knows it as VaultInfoController; the view is
// VaultInfoDialog.qml.)
class VaultInfoDialog : public DialogController {
    Q_OBJECT
    QML_NAMED_ELEMENT(VaultInfoController)
    Q_PROPERTY(bool isSharedVault READ isSharedVault NOTIFY opened)
    // The share id of a shared vault, the vault id of an own one.
    Q_PROPERTY(QString identifier READ identifier NOTIFY opened)
    Q_PROPERTY(QString createdText READ createdText NOTIFY opened)
    // Shared vaults only; empty otherwise.
    Q_PROPERTY(QString joinedText READ joinedText NOTIFY opened)
public:
    enum Field { Identifier, Created, Joined };
    Q_ENUM(Field)

    using DialogController::DialogController;

    Q_INVOKABLE void openFor(tessaly::ViewVaultDetail* detail);
    void open(const VaultPtr& vault);

    bool isSharedVault() const { return m_isSharedVault; }
    QString identifier() const { return m_identifier; }
    QString createdText() const { return m_createdText; }
    QString joinedText() const { return m_joinedText; }

    // A field's copy button; an empty field copies nothing.
    Q_INVOKABLE void copy(int field) const;

Q_SIGNALS:
    void opened();

private:
    bool m_isSharedVault = false;
    QString m_identifier;
    QString m_createdText;
    QString m_joinedText;
};

} // namespace tessaly
