#include "shell/app_routes.h"

#include <QDebug>
#include <QJSEngine>
#include <QPointer>
#include <QQmlEngine>
#include <QTimer>
#include <secret_wipe.h>

namespace tessaly {

namespace {

// The engine of the pages, once QML has asked for the holder.
QPointer<QQmlEngine>& pagesEngine() {
    static QPointer<QQmlEngine> engine;
    return engine;
}

QUrl pageUrl(const char* file) {
    return QUrl(QStringLiteral("qrc:/qt/qml/Tessaly/qml/screens/") + QLatin1String(file));
}

} // namespace

RouteHelper::RouteHelper(QObject* parent) : QObject(parent) {}

const std::vector<RouteHelper::Route>& RouteHelper::routes() {
    static const std::vector<Route> table{
        {QStringLiteral("/auth/login"), pageUrl("LoginView.qml")},
        {QStringLiteral("/auth/register"), pageUrl("RegisterView.qml")},
        {QStringLiteral("/settings"), pageUrl("SettingsView.qml")},
        {QStringLiteral("/vaults"), pageUrl("VaultsView.qml")},
        {QStringLiteral("/vault"), pageUrl("VaultDetailView.qml")},
    };
    return table;
}

std::optional<RouteHelper::Route> RouteHelper::find(const QString& name) {
    for (const Route& route : routes()) {
        if (route.name == name) {
            return route;
        }
    }
    return std::nullopt;
}

QString RouteHelper::getPreviousRoute() {
    return previousRoute.value_or(QStringLiteral("/vaults"));
}

void RouteHelper::trackCreation(const QString& route) {
    previousRoute = currentRoute;
    currentRoute = route;
    Q_EMIT instance()->routeChanged();
}

void RouteHelper::goTo(const QString& route, const QVariantMap& parameters) {
    const auto target = find(route);
    if (!target) {
        qWarning().noquote() << QStringLiteral("No page for route ") + route;
        return;
    }
    trackCreation(route);
    Q_EMIT instance()->replaceRequested(target->page, parameters);
}

void RouteHelper::restartAt(const QString& route) {
    const auto target = find(route);
    if (!target) {
        qWarning().noquote() << QStringLiteral("No page for route ") + route;
        return;
    }
    trackCreation(route);
    Q_EMIT instance()->restartRequested(target->page);
    // The pages just dropped held texts of the session, some in JavaScript strings that only a
    // collection frees. Once the pages are deleted, collect them, so the late wipe can overwrite
    // the secrets among them rather than wait for a collection that may not come soon.
    QTimer::singleShot(0, instance(), [] {
        if (QQmlEngine* engine = pagesEngine()) {
            engine->collectGarbage();
        }
        wipeReleasedSecrets();
    });
}

RouteHelper* RouteHelper::instance() {
    static RouteHelper* helper = new RouteHelper();
    return helper;
}

RouteHelper* RouteHelper::create(QQmlEngine* engine, QJSEngine*) {
    pagesEngine() = engine;
    RouteHelper* helper = instance();
    QJSEngine::setObjectOwnership(helper, QJSEngine::CppOwnership);
    return helper;
}

void RouteHelper::reset() {
    currentRoute.reset();
    previousRoute.reset();
    Q_EMIT instance()->routeChanged();
}

} // namespace tessaly
