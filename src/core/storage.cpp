#include "storage.h"

#include "key_value_store.h"
#include "secret_wipe.h"

#include <platform/secret_protection.h>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>
#include <QTimer>

namespace tessaly {

namespace {

struct State {
    Storage::Dependencies dependencies;
    QPointer<QTimer> sessionTimer;
    std::optional<qint64> sessionExpiry;
};

State& state() {
    static State s;
    return s;
}

} // namespace

void Storage::configure(Dependencies dependencies) {
    if (!dependencies.clock) {
        dependencies.clock = [] { return QDateTime::currentMSecsSinceEpoch(); };
    }
    if (!dependencies.machineIdentifier) {
        dependencies.machineIdentifier = &platform::readMachineIdentifier;
    }
    state().dependencies = std::move(dependencies);
}

void Storage::reset() {
    stopSessionTimer();
    state().dependencies = {};

    wipe(sessionToken);
    userId.reset();
    userEmail.reset();
    userCreatedAt.reset();
    deviceHash.clear();

    // Listeners belong to screens of the run being reset; they are dropped before the values
    // return to their initial state, so none of them hears about it.
    appThemeDarkMode.clearListeners();
    appThemeDarkMode.set(true);
    vaults.clearListeners();
    vaults.set(makeVaultList());
    vaultShares.clearListeners();
    vaultShares.set(makeSharedVaultList());
}

KeyValueStore& Storage::store() {
    KeyValueStore* store = state().dependencies.store;
    if (!store) {
        qFatal("Storage is used before a key-value store was configured");
    }
    return *store;
}

const Storage::Dependencies& Storage::dependencies() {
    return state().dependencies;
}

QFuture<void> Storage::init() {
    if (const auto dark = store().read(storeKeys::useDarkTheme)) {
        appThemeDarkMode.set(*dark);
    }
    // The hash is assigned on the UI thread, where every reader of it lives; so wait for this
    // future through the event loop, not by blocking the UI thread.
    return getDeviceIdentifier().then(QCoreApplication::instance(), [](const QString& identifier) {
        deviceHash = hashDeviceId(identifier);
    });
}

QFuture<QString> Storage::getDeviceIdentifier() {
    auto provider = state().dependencies.machineIdentifier;
    if (!provider) {
        provider = &platform::readMachineIdentifier;
    }
    // Reading the identifier runs a command; keep it off the UI thread.
    return QtConcurrent::run([provider]() -> QString {
        platform::MachineIdentifier result;
        try {
            result = provider();
        } catch (const std::exception& e) {
            result = {"unknown", e.what()};
        }
        if (!result.error.empty()) {
            qWarning().noquote() << QStringLiteral("Error getting device ID: ") +
                                        QString::fromStdString(result.error);
            return QStringLiteral("unknown");
        }
        if (result.identifier.empty()) {
            return QStringLiteral("unknown");
        }
        return QString::fromStdString(result.identifier);
    });
}

QString Storage::hashDeviceId(const QString& identifier) {
    return QString::fromLatin1(
        QCryptographicHash::hash(identifier.toUtf8(), QCryptographicHash::Sha256).toHex());
}

std::optional<QString> Storage::authToken() {
    const auto stored = store().read(storeKeys::authToken);
    if (!stored) {
        return std::nullopt;
    }
    const std::string value = stored->toStdString();
    if (!platform::isProtectedValue(value)) {
        // A plain token left by an older run.
        return stored;
    }
    const auto& secrets = state().dependencies.secrets;
    auto plain = secrets ? secrets->unprotect(value) : std::nullopt;
    if (!plain) {
        qWarning() << "The stored session token cannot be opened on this account";
        return std::nullopt;
    }
    QString token = QString::fromStdString(*plain);
    wipe(*plain);
    return token;
}

void Storage::setAuthToken(const QString& token) {
    const auto& secrets = state().dependencies.secrets;
    std::string plain = utf8Of(token);
    const auto protectedToken = secrets ? secrets->protect(plain) : std::nullopt;
    wipe(plain);
    if (!protectedToken) {
        // Never fall back to the token in clear; without it the session just cannot be resumed.
        // An older token must not stand in for the new session either.
        qWarning() << "Secret protection is unavailable; the session token is not stored";
        if (store().hasData(storeKeys::authToken)) {
            store().remove(storeKeys::authToken);
        }
        return;
    }
    store().write(storeKeys::authToken, QString::fromStdString(*protectedToken));
}

void Storage::startSessionTimer() {
    stopSessionTimer();
    const auto signedAt = store().read(storeKeys::authTokenSign);
    if (!signedAt) {
        qWarning() << "Session timer not started: no sign-in time in the store";
        return;
    }
    auto& s = state();
    // Fixed now and held by this timer: a resumed session still ends two hours after its
    // first sign-in, and a later change of the stored sign-in time does not move it.
    const qint64 expiry = *signedAt + sessionLengthMs;
    s.sessionExpiry = expiry;
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setInterval(s.dependencies.sessionTickIntervalMs);
    QObject::connect(timer, &QTimer::timeout, timer, [expiry] { sessionTick(expiry); });
    s.sessionTimer = timer;
    timer->start();
}

void Storage::stopSessionTimer() {
    auto& s = state();
    s.sessionExpiry.reset();
    if (QTimer* timer = s.sessionTimer) {
        s.sessionTimer.clear();
        timer->stop();
        // May run inside the timer's own timeout.
        timer->deleteLater();
    }
}

void Storage::endSession() {
    stopSessionTimer();
    if (store().hasData(storeKeys::authToken)) {
        store().remove(storeKeys::authToken);
        store().remove(storeKeys::authTokenSign);
        store().save();
    }
    // Nothing reads these after the restart at the login screen. The token is overwritten here
    // unless a request on its way still shares it; the records wipe their secrets when the last
    // screen holding them is gone.
    wipe(sessionToken);
    userId.reset();
    userEmail.reset();
    userCreatedAt.reset();
    vaults.set(makeVaultList());
    vaultShares.set(makeSharedVaultList());
}

bool Storage::sessionTimerActive() {
    const QTimer* timer = state().sessionTimer;
    return timer && timer->isActive();
}

std::optional<qint64> Storage::sessionExpiry() {
    return state().sessionExpiry;
}

void Storage::sessionTick(qint64 expiry) {
    auto& s = state();
    // Equal is not yet expired.
    if (!s.dependencies.clock || !(s.dependencies.clock() > expiry)) {
        return;
    }
    // Cancelled first: the steps below may spin an event loop, and a second tick must not
    // sign out twice.
    stopSessionTimer();
    const auto deps = s.dependencies;
    if (deps.sendSignOutRequest) {
        deps.sendSignOutRequest();
    }
    endSession();
    if (deps.restartAtLogin) {
        deps.restartAtLogin();
    }
}

void Storage::copyToClipboard(const QString& text, std::function<void()> done) {
    const auto& clipboard = state().dependencies.clipboard;
    if (!text.isEmpty() && !clipboard) {
        qWarning() << "No clipboard is available; nothing was copied";
    }
    if (text.isEmpty() || !clipboard) {
        // Nothing to copy: the clipboard keeps what it has, and the operation is complete.
        if (done) {
            done();
        }
        return;
    }
    if (!done) {
        done = [] {};
    }
    clipboard(text, std::move(done));
}

} // namespace tessaly
