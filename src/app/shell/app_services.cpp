/*
 * Brings up the program's services and joins them with callbacks, so the storage layer can sign
 * out, change pages and copy text through functions handed to it. openStore() has to come first,
 * because the localization controller is built on the open store and Storage is configured with
 * it. The singletons used here outlive an AppServices object, so the destructor detaches or resets
 * them and another object can be wired up in the same process.
 */
#include "shell/app_services.h"

#include "shell/app_routes.h"
#include "shell/app_theme.h"
#include "shell/localization.h"
#include "shell/secret_clipboard.h"
#include "shell/update_state.h"
#include "shell/view_delay.h"

#include <api.h>
#include <api_endpoints.h>
#include <app_constants.h>
#include <key_value_store.h>
#include <language_controller.h>
#include <platform/secret_protection.h>
#include <QDebug>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFontDatabase>
#include <QFutureWatcher>
#include <QGuiApplication>
#include <storage.h>
#include <translations.h>

namespace tessaly {

AppServices::AppServices(Options options) : m_options(std::move(options)) {}

// The body runs before the members are destroyed, so Localization is detached while its controller
// still exists and Storage is reset while the store does. The members then go in reverse order of
// declaration, the controller before the store it was built on.
AppServices::~AppServices() {
    Localization::instance()->attach(nullptr);
    Storage::reset();
    m_clipboard.reset();
    AppConstants::reset();
    RouteHelper::reset();
    UpdateState::instance()->reset();
    API::resetUpdater();
    ViewDelay::reset();
}

void AppServices::openStore() {
    QDir().mkpath(m_options.documentsDir);
    m_store = std::make_unique<KeyValueStore>(m_options.documentsDir);
    m_store->open();

    Storage::Dependencies deps;
    deps.store = m_store.get();
    deps.clock = m_options.clock;
    deps.machineIdentifier = m_options.machineIdentifier;
    deps.secrets = m_options.secrets
                       ? m_options.secrets
                       : std::shared_ptr<platform::SecretProtector>(platform::createSecretProtector());
    deps.sendSignOutRequest = [] { endpoints::logout(); };
    deps.restartAtLogin = [] { RouteHelper::restartAt(QStringLiteral("/auth/login")); };
    m_clipboard =
        std::make_unique<SecretClipboard>(QGuiApplication::clipboard(), m_options.clipboardClearAfter);
    // Also cleared when the event loop ends, while the system's clipboard still answers; these
    // services themselves go only after that.
    if (QCoreApplication* app = QCoreApplication::instance()) {
        QObject::connect(app, &QCoreApplication::aboutToQuit, m_clipboard.get(),
                         &SecretClipboard::clearIfOurs);
    }
    // The lambda holds a plain pointer to the clipboard that m_clipboard owns, so it may run only
    // while that object lives. `done` is called synchronously, right after the copy, and may be
    // empty.
    deps.clipboard = [clipboard = m_clipboard.get()](const QString& text, std::function<void()> done) {
        clipboard->copy(text);
        if (done) {
            done();
        }
    };
    Storage::configure(std::move(deps));
    // The theme singleton outlives each AppServices, so it is attached again with every newly
    // configured Storage.
    AppTheme::instance()->attach();
}

// Needs openStore() first, since store() dereferences m_store. On failure no controller is created
// and localization() must not be called.
bool AppServices::loadTranslations(QString* error) {
    auto tables = tessaly::loadTranslations(m_options.assetsDir, error);
    if (!tables) {
        return false;
    }
    auto messages = std::make_shared<const Messages>(std::move(*tables));
    LocalizationController::Hooks hooks;
    hooks.refreshUpdaterTexts = [] { API::updateDesktopUpdateLocalization(); };
    m_localization = std::make_unique<LocalizationController>(store(), messages, std::move(hooks));
    Localization::instance()->attach(m_localization.get());
    API::setTextLookup([controller = m_localization.get()](const QString& key) { return controller->text(key); });
    return true;
}

void AppServices::initApi() {
    API::_initUpdater(m_options.appDir.isEmpty() ? QCoreApplication::applicationDirPath() : m_options.appDir);
    // Comes after _initUpdater() because it passes on the controller the updater provides.
    UpdateState::instance()->attach(API::desktopUpdaterController());
}

QFuture<void> AppServices::initStorage() {
    return Storage::init();
}

void AppServices::initStorageAndWait() {
    QEventLoop loop;
    QFutureWatcher<void> watcher;
    // Connected before the future is set, so the end cannot be missed. The signal is delivered
    // through this thread's event queue, so a future that finishes between the check below and
    // exec() still ends the loop.
    QObject::connect(&watcher, &QFutureWatcher<void>::finished, &loop, &QEventLoop::quit);
    watcher.setFuture(initStorage());
    if (!watcher.isFinished()) {
        loop.exec();
    }
}

void AppServices::loadFonts() {
    // The static initializer runs once per process, so later calls do nothing, even after a failed
    // load. addApplicationFont() returns -1 on failure.
    static const bool loaded = [] {
        const int id =
            QFontDatabase::addApplicationFont(QStringLiteral(":/assets/fonts/TessalyIcons.ttf"));
        if (id < 0) {
            qWarning() << "The icon font could not be loaded";
        }
        return id >= 0;
    }();
    Q_UNUSED(loaded);
}

KeyValueStore& AppServices::store() {
    return *m_store;
}

LocalizationController& AppServices::localization() {
    return *m_localization;
}

} // namespace tessaly
