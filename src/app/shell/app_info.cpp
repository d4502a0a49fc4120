/*
 * Offers QML one process-wide object for the version, the build number and the maker's web site.
 * The version details are read on first use and kept, while the web address is taken from the
 * current configuration at each call.
 */
#include "shell/app_info.h"

#include <app_config.h>
#include <QDebug>
#include <QDesktopServices>
#include <QJSEngine>
#include <installed_version.h>
#include <QCoreApplication>
#include <QUrl>

namespace tessaly {

AppInfo::AppInfo(QObject* parent) : QObject(parent) {}

AppInfo* AppInfo::instance() {
    static AppInfo* info = new AppInfo();
    return info;
}

AppInfo* AppInfo::create(QQmlEngine*, QJSEngine*) {
    AppInfo* info = instance();
    // QML would otherwise own the object that create() returns and delete it with the engine,
    // although instance() keeps handing out the same pointer.
    QJSEngine::setObjectOwnership(info, QJSEngine::CppOwnership);
    return info;
}

namespace {

// The first call settles the source for the whole run: made before the application object exists,
// it keeps the built() values even afterwards.
const InstalledVersion& installed() {
    // Read once: the files of a run do not change under it.
    static const InstalledVersion version = QCoreApplication::instance()
                                                ? InstalledVersion::read(QCoreApplication::applicationDirPath())
                                                : InstalledVersion::built();
    return version;
}

} // namespace

QString AppInfo::version() {
    return installed().version;
}

int AppInfo::buildNumber() {
    return static_cast<int>(installed().shortVersion);
}

QString AppInfo::makerUrl() const {
    return AppConfig::current().makerUrl;
}

void AppInfo::openMakerSite() const {
    const QUrl url(makerUrl());
    if (!url.isValid() || url.isEmpty() ||
        (url.scheme() != QStringLiteral("https") && url.scheme() != QStringLiteral("http"))) {
        qWarning() << "The maker web site address is not set to a web address";
        return;
    }
    QDesktopServices::openUrl(url);
}

} // namespace tessaly
