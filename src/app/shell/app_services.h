#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <platform/machine_id.h>
#include <QFuture>
#include <QString>

namespace tessaly {

class KeyValueStore;
class LocalizationController;
class SecretClipboard;

namespace platform {
class SecretProtector;
}

// The program-wide services the start-up sequence brings up in order, and takes down again.
// The app makes one in main(); tests and the screenshots tool make their own, with their own
// folder, clock and secrets.
class AppServices {
public:
    struct Options {
        QString documentsDir; // where the key-value store's files live
        QString assetsDir = QStringLiteral(":/assets");
        // The installation the self-updater checks and updates; empty: the executable's folder.
        QString appDir;
        std::shared_ptr<platform::SecretProtector> secrets; // null: the platform's
        std::function<platform::MachineIdentifier()> machineIdentifier;
        std::function<qint64()> clock; // null: the system clock
        // How long copied texts stay on the clipboard.
        std::chrono::milliseconds clipboardClearAfter{30'000};
    };

    explicit AppServices(Options options);
    ~AppServices();
    AppServices(const AppServices&) = delete;
    AppServices& operator=(const AppServices&) = delete;

    // Opens the key-value store and wires Storage to it and to the app's shell.
    void openStore();
    // Loads both translation tables and creates the localization controller.
    bool loadTranslations(QString* error);
    // Creates the self-updater, starts its version check and shows its state to the screens.
    void initApi();
    // Restores the theme and computes the device hash; resolves on the UI thread.
    QFuture<void> initStorage();
    // initStorage(), waited for through the event loop: the device hash is assigned on this
    // thread, so blocking it would never let the hash arrive.
    void initStorageAndWait();
    // The icon font every screen draws its icons with.
    static void loadFonts();

    KeyValueStore& store();
    LocalizationController& localization();

private:
    Options m_options;
    std::unique_ptr<KeyValueStore> m_store;
    std::unique_ptr<LocalizationController> m_localization;
    std::unique_ptr<SecretClipboard> m_clipboard;
};

} // namespace tessaly
