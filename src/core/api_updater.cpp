/*
 * Keeps one updater controller and one text lookup for the process, and connects the controller to
 * the configuration, the TLS anchors and the application's exit. Set the lookup before
 * _initUpdater() if the first texts are to be translated; later changes reach the controller
 * through updateDesktopUpdateLocalization().
 */
#include "api.h"
#include "app_config.h"
#include "desktop_updater_controller.h"
#include "installed_version.h"

#include <memory>
#include <QCoreApplication>
#include <QProcess>

namespace tessaly {

namespace {

struct UpdaterHolder {
    std::unique_ptr<DesktopUpdaterController> controller;
    std::function<QString(const QString&)> lookup;
};

UpdaterHolder& holder() {
    static UpdaterHolder h;
    return h;
}

} // namespace

DesktopUpdaterController* API::desktopUpdaterController() {
    return holder().controller.get();
}

void API::_initUpdater(const QString& appDir) {
    DesktopUpdaterController::Settings settings;
    const AppConfig& config = AppConfig::current();
    settings.archiveUrl = config.updateArchiveUrl;
    settings.publicKey = config.updatePublicKey;
    settings.appDir = appDir;
    settings.installedVersion = InstalledVersion::read(appDir).shortVersion;
    settings.tls = tlsConfiguration();
    // Started detached, so the helper keeps running after this application has quit.
    settings.startHelper = [](const QString& program, const QStringList& arguments) {
        return QProcess::startDetached(program, arguments);
    };
    settings.quit = [] { QCoreApplication::quit(); };
    // On a second call the earlier controller is destroyed here, and pointers obtained from
    // desktopUpdaterController() become invalid.
    holder().controller =
        std::make_unique<DesktopUpdaterController>(std::move(settings), getDesktopUpdateLocalization());
    holder().controller->check();
}

UpdaterTexts API::getDesktopUpdateLocalization() {
    return UpdaterTexts::fromLookup(holder().lookup);
}

void API::updateDesktopUpdateLocalization() {
    // Without a controller there is nothing to refresh; _initUpdater() looks the texts up itself.
    if (DesktopUpdaterController* controller = desktopUpdaterController()) {
        controller->setTexts(getDesktopUpdateLocalization());
    }
}

void API::setTextLookup(std::function<QString(const QString&)> lookup) {
    holder().lookup = std::move(lookup);
}

void API::resetUpdater() {
    holder() = UpdaterHolder{};
}

} // namespace tessaly
