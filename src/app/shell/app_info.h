#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace tessaly {

// Application information gathered once at start; the screens read the version.
class AppInfo : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    // The project version without any build suffix, as shown in the footers.
    Q_PROPERTY(QString version READ version CONSTANT)
    // The installed version number the self-updater compares.
    Q_PROPERTY(int buildNumber READ buildNumber CONSTANT)
    Q_PROPERTY(QString makerUrl READ makerUrl CONSTANT)
public:
    static AppInfo* instance();
    static AppInfo* create(QQmlEngine*, QJSEngine*);

    static QString version();
    static int buildNumber();
    QString makerUrl() const;

    // Opens the maker's web site in the system's browser.
    Q_INVOKABLE void openMakerSite() const;

private:
    explicit AppInfo(QObject* parent = nullptr);
};

} // namespace tessaly
