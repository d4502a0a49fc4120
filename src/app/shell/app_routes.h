#pragma once

#include <optional>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <QUrl>
#include <QVariantMap>
#include <vector>

class QQmlEngine;
class QJSEngine;

namespace tessaly {

// The named routes and the record of the current and previous route. The page stack itself
// lives in the root's StackView, which carries out the moves this holder announces.
class RouteHelper : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString currentRoute READ currentRouteText NOTIFY routeChanged)
    Q_PROPERTY(QString previousRoute READ previousRouteText NOTIFY routeChanged)
public:
    struct Route {
        QString name;
        QUrl page; // the QML file that builds the screen
    };

    static const std::vector<Route>& routes();
    static std::optional<Route> find(const QString& name);

    // The name of the route whose page was created last, and the one before it.
    static inline std::optional<QString> currentRoute;
    static inline std::optional<QString> previousRoute;

    // previousRoute, or "/vaults" when there is none.
    Q_INVOKABLE static QString getPreviousRoute();

    // The named page replaces the current one; the pages below stay.
    Q_INVOKABLE static void goTo(const QString& route, const QVariantMap& parameters = {});
    // Every page and every open dialog goes; the named page becomes the only one.
    Q_INVOKABLE static void restartAt(const QString& route);

    static RouteHelper* instance();
    static RouteHelper* create(QQmlEngine*, QJSEngine*);
    static void reset();

    QString currentRouteText() const { return currentRoute.value_or(QString()); }
    QString previousRouteText() const { return previousRoute.value_or(QString()); }

Q_SIGNALS:
    void routeChanged();
    void replaceRequested(const QUrl& page, const QVariantMap& parameters);
    void restartRequested(const QUrl& page);

private:
    explicit RouteHelper(QObject* parent = nullptr);
    // What each page factory does before it builds its screen.
    static void trackCreation(const QString& route);
};

} // namespace tessaly
