#pragma once

#include "screens/view_vaults.h"

#include <functional>
#include <platform/bcrypt.h>
#include <QFutureWatcher>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <string_view>

namespace tessaly {

// Asks for a vault's access password and checks it against the vault's bcrypt hash on this
// machine; nothing is sent. The check runs on a worker thread, so a high cost factor keeps the
// window alive. On a match the dialog is asked to close, then the opener's action runs.
// (QML knows it by another name: the dialog's view is VaultAccessPasswordDialog.qml.)
class VaultAccessPasswordDialog : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(VaultAccessPasswordCheck)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY passwordChanged)
    Q_PROPERTY(bool incorrect READ incorrect NOTIFY incorrectChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
public:
    using Verifier = std::function<platform::BcryptVerdict(std::string_view password, std::string_view hash)>;

    explicit VaultAccessPasswordDialog(QObject* parent = nullptr);
    ~VaultAccessPasswordDialog() override;

    QString password() const { return m_password; }
    void setPassword(const QString& password);
    bool incorrect() const { return m_incorrect; }
    bool busy() const { return m_busy; }

    // The vault of that card on the vault list, and entering it as the action after a match.
    Q_INVOKABLE void openFor(tessaly::ViewVaults* vaults, int section, int row);
    // What to check against and what a match leads to. The action runs from the event loop with
    // `context` as its receiver, so it is dropped if the opener is gone by then.
    void open(const QString& passwordHash, QObject* context, std::function<void()> action);

    // The enter button: trims the text, ignores it when empty, otherwise checks it.
    Q_INVOKABLE void enter();

    // Tests replace the bcrypt verifier, to hold a check open or see where it runs.
    void setVerifier(Verifier verifier) { m_verifier = std::move(verifier); }

Q_SIGNALS:
    void passwordChanged();
    void incorrectChanged();
    void busyChanged();
    void closeRequested();

private:
    void setIncorrect(bool incorrect);
    void setBusy(bool busy);
    void checked(platform::BcryptVerdict verdict);

    QString m_password;
    bool m_incorrect = false;
    bool m_busy = false;
    QString m_hash;
    QPointer<QObject> m_context;
    std::function<void()> m_action;
    Verifier m_verifier;
    QFutureWatcher<platform::BcryptVerdict> m_watcher;
};

} // namespace tessaly
