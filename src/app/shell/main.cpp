#include "shell/app_info.h"
#include "shell/app_routes.h"
#include "shell/app_services.h"
#include "shell/app_style.h"
#include "shell/first_frame.h"
#include "shell/font_warmup.h"
#include "shell/qml_preload.h"
#include "shell/renderer_choice.h"
#include "shell/single_instance.h"

#include <app_config.h>
#include <installed_version.h>
#include <memory>
#include <platform/process_hardening.h>
#include <QDebug>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(TessalyPlugin)

using namespace tessaly;

int main(int argc, char* argv[]) {
    // Before anything holds a secret: a crash dump of this process would carry the open vault.
    std::string hardeningError;
    const bool dumpsOff = platform::disableCoreDumps(&hardeningError);
    FontConfigWarmup fontWarmup;
    // 1. The user-interface toolkit.
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Tessaly"));
    QGuiApplication::setApplicationVersion(AppInfo::version());
    // The desktop entry's name: Wayland compositors find the window's icon and entry by it.
    QGuiApplication::setDesktopFileName(QStringLiteral(TESSALY_APP_ID));
    if (!dumpsOff) {
        qWarning().noquote() << "Crash dumps could not be turned off:" << QString::fromStdString(hardeningError);
    }
    useAppStyle();
    // Without a GPU, Qt Quick's own software renderer rather than OpenGL emulated on the CPU.
    chooseRenderer();

    // The QML engine comes as early as it can, so that the root and the first page compile on
    // its loader thread (the Qt Quick types registered, our modules read) while this thread
    // reads the settings and starts the services; nothing is created before step 8, and nothing
    // it compiles touches the store. It is made here but must go before the services do (its
    // pages use them), hence the pointer.
    auto engine = std::make_unique<QQmlApplicationEngine>();
    // Qt 6.4 does not look for modules under the resource prefix qt_add_qml_module uses; without
    // it the QML types of our own module (screens, components) cannot be found.
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    const QUrl rootUrl(QStringLiteral("qrc:/qt/qml/Tessaly/qml/shell/MyApp.qml"));
    const QUrl firstPage = RouteHelper::find(QStringLiteral("/auth/login"))->page;
    auto preload = std::make_unique<QmlPreload>(*engine, QList<QUrl>{rootUrl, firstPage});

    QStringList configErrors;
    QString configPath;
    AppConfig::setCurrent(AppConfig::loadFirst(AppConfig::searchPaths(QCoreApplication::applicationDirPath()),
                                               &configErrors, &configPath));
    for (const QString& problem : configErrors) {
        qWarning().noquote() << problem;
    }
    if (!configPath.isEmpty()) {
        qCInfo(lcStartup).noquote() << "settings from" << configPath;
    }

    const QString documentsDir = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // Before the store is opened: a second window on the same store would race the first one to
    // it.
    SingleInstance instance(SingleInstance::keyFor(SingleInstance::currentUserName(), documentsDir));
    if (!instance.claim()) {
        if (instance.askFirstToRaise()) {
            qCInfo(lcStartup) << "already running; its window was brought forward";
            return 0;
        }
        qCritical() << "Tessaly is already running for this user but does not answer";
        return 1;
    }

    // 2. The window's size limits are part of the root window (MyApp.qml): 1600 x 1200 to
    //    2560 x 1440 logical pixels, so they hold from its first frame.

    AppServices::Options options;
    options.documentsDir = documentsDir;
    AppServices services(std::move(options));
    // 3. The key-value store.
    services.openStore();
    // 4. The translations.
    QString error;
    if (!services.loadTranslations(&error)) {
        qCritical().noquote() << error;
        return 1;
    }
    // 5. The update state.
    services.initApi();
    // 6. Theme and device hash; the hash is set on this thread, so wait through the event loop.
    services.initStorageAndWait();
    // 7. Application information.
    AppInfo::instance();
    fontWarmup.wait();
    AppServices::loadFonts();

    // 8. The root.
    QObject::connect(
        engine.get(), &QQmlApplicationEngine::objectCreationFailed, &app, [] { QCoreApplication::exit(1); },
        Qt::QueuedConnection);
    engine->load(rootUrl);
    preload.reset();
    auto* rootWindow = engine->rootObjects().isEmpty()
                           ? nullptr
                           : qobject_cast<QQuickWindow*>(engine->rootObjects().constFirst());
    reportFirstFrame(rootWindow);
    if (rootWindow) {
        QObject::connect(&instance, &SingleInstance::raiseRequested, rootWindow, [rootWindow] {
            rootWindow->setWindowStates(rootWindow->windowStates() & ~Qt::WindowMinimized);
            rootWindow->show();
            rootWindow->raise();
            rootWindow->requestActivate();
        });
    }
    qCInfo(lcStartup).noquote() << "version" << AppInfo::version() << AppInfo::buildNumber();
    // Started by the restart helper after an update: tell it that this version runs.
    if (rootWindow && QCoreApplication::arguments().contains(QStringLiteral("--confirm-update"))) {
        QTimer::singleShot(0, &app, [] { confirmUpdatedStart(QCoreApplication::applicationDirPath()); });
    }
    const int status = QGuiApplication::exec();
    engine.reset();
    return status;
}
