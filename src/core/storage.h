#pragma once

#include "observable.h"
#include "platform/machine_id.h"
#include "records.h"

#include <functional>
#include <memory>
#include <optional>
#include <QFuture>
#include <QString>

namespace tessaly {

class KeyValueStore;

namespace platform {
class SecretProtector;
}

// The program-wide store: persisted keys, the signed-in session, the device hash, the theme
// choice, the session timer and the vault lists. A holder of static members, as the rest of
// the program expects; `configure` wires in what the app (or a test) provides, `reset`
// returns everything to its initial state.
class Storage {
public:
    struct Dependencies {
        KeyValueStore* store = nullptr;
        // Current time, ms since the epoch.
        std::function<qint64()> clock;
        // Left empty, the platform's machine identifier is used.
        std::function<platform::MachineIdentifier()> machineIdentifier;
        std::shared_ptr<platform::SecretProtector> secrets;
        // Sends DELETE "auth/logout" without waiting; plugged in by the REST client.
        std::function<void()> sendSignOutRequest;
        // Removes every page and dialog and shows "/auth/login"; plugged in by the app shell.
        std::function<void()> restartAtLogin;
        // Puts plain text on the system clipboard; calls `done` when the clipboard has it.
        std::function<void(const QString& text, std::function<void()> done)> clipboard;
        int sessionTickIntervalMs = 1000;
    };

    static constexpr qint64 sessionLengthMs = 7'200'000;

    static void configure(Dependencies dependencies);
    static void reset();

    static KeyValueStore& store();
    static const Dependencies& dependencies();

    // Restores the theme choice and computes the device hash.
    static QFuture<void> init();
    static QFuture<QString> getDeviceIdentifier();
    static QString hashDeviceId(const QString& identifier);

    // The session token under "authToken", protected at rest; a plain token left by an
    // older run is returned as it is.
    static std::optional<QString> authToken();
    static void setAuthToken(const QString& token);

    static void startSessionTimer();
    static void stopSessionTimer();
    // Ends the session, for sign-out and expiry alike: stops the session timer and, when a token
    // is stored, removes it with its sign-in time and saves; then clears the in-memory token
    // (wiped), user and both vault lists. `keepLoggedIn` stays as it is; without a token there
    // is nothing to resume.
    static void endSession();
    static bool sessionTimerActive();
    static std::optional<qint64> sessionExpiry();

    static void copyToClipboard(const QString& text, std::function<void()> done = {});

    static VaultIcon iconFromName(const QString& name);
    static QString iconToName(VaultIcon icon);
    static const std::vector<VaultIcon>& vaultIcons();

    // In-memory session values, cleared when the session ends.
    static inline std::optional<QString> sessionToken;
    static inline std::optional<QString> userId;
    static inline std::optional<QString> userEmail;
    static inline std::optional<qint64> userCreatedAt; // ms since the epoch
    static inline QString deviceHash;

    static inline Observable<bool> appThemeDarkMode{true};
    static inline Observable<VaultList> vaults{makeVaultList()};
    static inline Observable<SharedVaultList> vaultShares{makeSharedVaultList()};

private:
    // One tick of the timer that was started with this expiry instant.
    static void sessionTick(qint64 expiry);
};

} // namespace tessaly
