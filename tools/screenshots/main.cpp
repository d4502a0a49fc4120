#include "shooter.h"
#include "stub_service.h"

#include <app_config.h>
#include <memory>
#include <platform/secret_protection.h>
#include <protocol/envelope.h>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QOpenGLContext>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>
#include <shell/app_info.h>
#include <shell/app_services.h>
#include <shell/app_style.h>
#include <shell/renderer_choice.h>
#include <shell/view_delay.h>

Q_IMPORT_QML_PLUGIN(TessalyPlugin)

using namespace tessaly;

namespace {

// The pictures must not touch the person's keyring: a reversible stand-in, as the tests use.
class ThrowawayProtector : public platform::SecretProtector {
public:
    std::optional<std::string> protect(std::string_view plain) override {
        return std::string(platform::protectedPrefix) + "screenshots:" + std::string(plain);
    }
    std::optional<std::string> unprotect(std::string_view value) override {
        const std::string prefix = std::string(platform::protectedPrefix) + "screenshots:";
        if (!value.starts_with(prefix)) {
            return std::nullopt;
        }
        return std::string(value.substr(prefix.size()));
    }
};

// An X server of our own, so the offscreen platform can draw with OpenGL where no display is
// at hand: on a machine with a GPU, or when QSG_RHI_BACKEND=opengl asks for it.
class PrivateDisplay {
public:
    ~PrivateDisplay() {
        if (m_server.state() != QProcess::NotRunning) {
            m_server.terminate();
            m_server.waitForFinished(3000);
        }
    }

    bool start() {
        const QString program = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (program.isEmpty()) {
            return false;
        }
        // -displayfd 1: the server picks a free display and prints its number when ready.
        m_server.start(program, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                 QStringLiteral("0"), QStringLiteral("2560x1600x24"),
                                 QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        if (!m_server.waitForStarted(5000)) {
            return false;
        }
        QByteArray number;
        while (!number.contains('\n') && m_server.waitForReadyRead(10000)) {
            number += m_server.readAllStandardOutput();
        }
        number = number.trimmed();
        if (number.isEmpty()) {
            return false;
        }
        qputenv("DISPLAY", ":" + number);
        return true;
    }

private:
    QProcess m_server;
};

// Pictures are made on the offscreen platform; without a display of its own it has no OpenGL.
bool wantsPrivateDisplay(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i) {
        const QByteArray argument(argv[i]);
        if (argument == "--verify" || argument == "--help" || argument == "-h") {
            return false;
        }
    }
    return qgetenv("QT_QPA_PLATFORM") == "offscreen" && qEnvironmentVariableIsEmpty("DISPLAY") &&
           qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") && !softwareRendererPreferredHere();
}

// The renderer the app would pick here. Where that is OpenGL, on the offscreen platform: OpenGL
// when a context can be made, the software renderer otherwise. A backend chosen in the
// environment, or another platform's default, stays.
QString chooseGraphics() {
    if (!qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) {
        return QStringLiteral("the backend QT_QUICK_BACKEND names");
    }
    if (softwareRendererPreferredHere()) {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        return QStringLiteral("the software renderer, as the app would on this machine");
    }
    if (QGuiApplication::platformName() != QStringLiteral("offscreen")) {
        return QStringLiteral("the default of the platform ") + QGuiApplication::platformName();
    }
    QOpenGLContext probe;
    if (probe.create()) {
        // Named, because Qt Quick would pick software on the offscreen platform by itself.
        QQuickWindow::setSceneGraphBackend(QStringLiteral("rhi"));
        QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
        return QStringLiteral("OpenGL");
    }
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    return QStringLiteral("the software renderer: no OpenGL context could be made");
}

bool startServices(AppServices& services, QString* error) {
    services.openStore();
    if (!services.loadTranslations(error)) {
        return false;
    }
    services.initApi();
    services.initStorageAndWait();
    AppInfo::instance();
    AppServices::loadFonts();
    return true;
}

} // namespace

int main(int argc, char* argv[]) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // Started before the application, whose offscreen platform looks for a display as it starts
    // up; stopped after it, as its connection to the display must close first.
    PrivateDisplay display;
    if (wantsPrivateDisplay(argc, argv)) {
        display.start();
    }
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Tessaly"));
    QGuiApplication::setApplicationVersion(AppInfo::version());

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Renders every screen of the app in both themes and both languages to PNG files named "
                       "<screen>-<theme>-<lang>.png."));
    parser.addHelpOption();
    const QCommandLineOption onlyOption(QStringLiteral("only"),
                                        QStringLiteral("Only these screens (comma-separated) of: ") +
                                            screenshots::Shooter::screenNames().join(QStringLiteral(", ")),
                                        QStringLiteral("screens"));
    const QCommandLineOption verifyOption(
        QStringLiteral("verify"),
        QStringLiteral("Check that the named PNG files in the folder exist and are not one flat colour."));
    parser.addOption(onlyOption);
    parser.addOption(verifyOption);
    parser.addPositionalArgument(QStringLiteral("folder"),
                                 QStringLiteral("Output folder (default ./screenshots)."));
    parser.addPositionalArgument(QStringLiteral("files"),
                                 QStringLiteral("With --verify: the file names to check."),
                                 QStringLiteral("[files...]"));
    parser.process(app);
    QStringList positional = parser.positionalArguments();
    const QString folder = positional.isEmpty() ? QStringLiteral("screenshots") : positional.takeFirst();

    if (parser.isSet(verifyOption)) {
        return screenshots::verifyScreenshots(folder, positional) == 0 ? 0 : 1;
    }

    QTextStream(stderr) << "Drawing with " << chooseGraphics() << Qt::endl;
    useAppStyle();

    const protocol::Bytes key = protocol::randomBytes(32);
    screenshots::StubService stub(key);
    if (!stub.start()) {
        QTextStream(stderr) << "Could not listen on loopback for the stand-in service" << Qt::endl;
        return 1;
    }
    AppConfig config;
    config.serviceBaseUrl = stub.baseUrl();
    config.transportKey = QString::fromStdString(protocol::base64Encode(key));
    config.makerUrl = QStringLiteral("https://example.org/");
    AppConfig::setCurrent(config);
    // The screens' fixed pauses only slow the pictures down.
    ViewDelay::set([](int, QObject* context, std::function<void()> then) {
        QTimer::singleShot(0, context, std::move(then));
    });

    QTemporaryDir documents;
    AppServices::Options options;
    options.documentsDir = documents.path();
    options.secrets = std::make_shared<ThrowawayProtector>();
    options.machineIdentifier = [] { return platform::MachineIdentifier{"SCREENSHOTS-MACHINE-UUID", {}}; };
    AppServices services(std::move(options));
    QString error;
    if (!documents.isValid() || !startServices(services, &error)) {
        QTextStream(stderr) << "Start-up failed: " << error << Qt::endl;
        return 1;
    }
    screenshots::loadSampleData();

    QQmlApplicationEngine engine;
    // Qt 6.4 does not look for modules under the resource prefix by itself.
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Tessaly/qml/shell/MyApp.qml")));
    auto* window =
        engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    if (!window) {
        QTextStream(stderr) << "The root window did not load" << Qt::endl;
        return 1;
    }
    QElapsedTimer exposing;
    exposing.start();
    while (!window->isExposed() && exposing.elapsed() < 5000) {
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }

    QStringList only;
    if (parser.isSet(onlyOption)) {
        only = parser.value(onlyOption).split(QLatin1Char(','), Qt::SkipEmptyParts);
    }
    screenshots::Shooter shooter(engine, *window, stub, folder);
    const int failed = shooter.run(only);
    if (failed > 0) {
        QTextStream(stderr) << failed << " screenshot(s) failed" << Qt::endl;
    }
    return failed == 0 ? 0 : 1;
}
