#include "shell/app_info.h"

#include <app_config.h>
#include <QDebug>
#include <QDesktopServices>
#include <QJSEngine>
#include <QRegularExpression>
#include <QUrl>

namespace tessaly {

AppInfo::AppInfo(QObject* parent) : QObject(parent) {}

AppInfo* AppInfo::instance() {
    static AppInfo* info = new AppInfo();
    return info;
}

AppInfo* AppInfo::create(QQmlEngine*, QJSEngine*) {
    AppInfo* info = instance();
    QJSEngine::setObjectOwnership(info, QJSEngine::CppOwnership);
    return info;
}

QString AppInfo::version() {
    // "1.2.3-beta+45" shows as "1.2.3".
    QString v = QStringLiteral(TESSALY_VERSION);
    const qsizetype cut = v.indexOf(QRegularExpression(QStringLiteral("[-+]")));
    return cut < 0 ? v : v.left(cut);
}

int AppInfo::buildNumber() {
    return TESSALY_BUILD_NUMBER;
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
