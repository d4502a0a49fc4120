#include "shell/app_bar.h"

#include "shell/app_routes.h"

#include <api.h>
#include <api_endpoints.h>
#include <QCoreApplication>
#include <QPointer>
#include <storage.h>

namespace tessaly {

DefaultAppBarController::DefaultAppBarController(QObject* parent) : QObject(parent) {}

void DefaultAppBarController::openSettings() {
    RouteHelper::goTo(QStringLiteral("/settings"));
}

void DefaultAppBarController::logout() {
    if (m_loggingOut) {
        return;
    }
    m_loggingOut = true;
    Q_EMIT loggingOutChanged();
    // The page holding this bar may be replaced while the service answers (the settings entry
    // is still there); the person asked to sign out, so the rest does not depend on the bar.
    API::onResponse(endpoints::logout(), QCoreApplication::instance(),
                    [self = QPointer<DefaultAppBarController>(this)](const APIResponse&) {
                        if (DefaultAppBarController* bar = self.data()) {
                            bar->m_loggingOut = false;
                            Q_EMIT bar->loggingOutChanged();
                        }
                        finishLogout();
                    });
}

void DefaultAppBarController::finishLogout() {
    // A test run may have torn the services down while the answer was on its way.
    if (!Storage::dependencies().store) {
        return;
    }
    Storage::endSession();
    RouteHelper::restartAt(QStringLiteral("/auth/login"));
}

} // namespace tessaly
