#include "dialogs/vault_access_password_dialog.h"

#include <platform/bcrypt_hash.h>
#include <QDebug>
#include <QtConcurrent/QtConcurrentRun>
#include <string>
#include <utility>

namespace tessaly {

namespace {

// Each step of the cost doubles the work: cost 10, what the service sets, takes a tenth of a
// second, 16 several seconds, 31 days. A hash above 16 is not one a person could wait for, and a
// worker held for days would also hold the app's exit, so it opens nothing.
constexpr int maxCheckedCost = 16;

} // namespace

VaultAccessPasswordDialog::VaultAccessPasswordDialog(QObject* parent)
    : QObject(parent), m_verifier(platform::verifyBcrypt) {
    // The watcher lives and dies with the dialog: a result that arrives after the dialog is gone
    // is never delivered.
    connect(&m_watcher, &QFutureWatcher<platform::BcryptVerdict>::finished, this,
            [this] { checked(m_watcher.result()); });
}

VaultAccessPasswordDialog::~VaultAccessPasswordDialog() = default;

void VaultAccessPasswordDialog::setPassword(const QString& password) {
    if (password == m_password) {
        return;
    }
    m_password = password;
    Q_EMIT passwordChanged();
}

void VaultAccessPasswordDialog::openFor(ViewVaults* vaults, int section, int row) {
    if (!vaults || (section != ViewVaults::Own && section != ViewVaults::Shared)) {
        return;
    }
    const auto which = static_cast<ViewVaults::Section>(section);
    const VaultPtr vault = vaults->model(which)->record(row);
    if (!vault) {
        return;
    }
    // The record itself, not its row: the entry is for the vault whose password was checked.
    open(vault->vaultPassword, vaults, [vaults, which, vault] { vaults->enterRecord(which, vault); });
}

void VaultAccessPasswordDialog::open(const QString& passwordHash, QObject* context, std::function<void()> action) {
    m_hash = passwordHash;
    m_context = context;
    m_action = std::move(action);
}

void VaultAccessPasswordDialog::enter() {
    if (m_busy) {
        return;
    }
    const QString typed = m_password.trimmed();
    if (typed.isEmpty()) {
        return;
    }
    setIncorrect(false);
    setBusy(true);
    m_watcher.setFuture(QtConcurrent::run(
        [verifier = m_verifier, password = typed.toStdString(), hash = m_hash.toStdString()]() mutable {
            const auto setting = platform::bcrypt::parseSetting(hash);
            const platform::BcryptVerdict verdict = setting && setting->cost > maxCheckedCost
                                                        ? platform::BcryptVerdict::Unusable
                                                        : verifier(password, hash);
            platform::bcrypt::wipe(password.data(), password.size());
            return verdict;
        }));
}

void VaultAccessPasswordDialog::checked(platform::BcryptVerdict verdict) {
    setBusy(false);
    if (verdict != platform::BcryptVerdict::Match) {
        // A hash that cannot be checked opens nothing either; the person sees the same line.
        if (verdict == platform::BcryptVerdict::Unusable) {
            qWarning("The vault's access password hash is not a bcrypt hash that can be checked");
        }
        setIncorrect(true);
        return;
    }
    Q_EMIT closeRequested();
    if (m_context && m_action) {
        QMetaObject::invokeMethod(m_context, std::exchange(m_action, {}), Qt::QueuedConnection);
    }
}

void VaultAccessPasswordDialog::setIncorrect(bool incorrect) {
    if (incorrect == m_incorrect) {
        return;
    }
    m_incorrect = incorrect;
    Q_EMIT incorrectChanged();
}

void VaultAccessPasswordDialog::setBusy(bool busy) {
    if (busy == m_busy) {
        return;
    }
    m_busy = busy;
    Q_EMIT busyChanged();
}

} // namespace tessaly
