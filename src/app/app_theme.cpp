/*
 * Keeps one shared set of theme values in step with the stored dark mode setting, signalling only
 * when the mode flips.
 */
#include "app_theme.h"

#include <QJSEngine>
#include <storage.h>

namespace tessaly {

AppTheme::AppTheme(QObject* parent) : QObject(parent) {
    m_values = Storage::appThemeDarkMode.value() ? darkTheme() : lightTheme();
}

AppTheme* AppTheme::instance() {
    static AppTheme* theme = new AppTheme();
    return theme;
}

AppTheme* AppTheme::create(QQmlEngine*, QJSEngine*) {
    AppTheme* theme = instance();
    // Without this the QML engine could delete the object that instance() still points to.
    QJSEngine::setObjectOwnership(theme, QJSEngine::CppOwnership);
    return theme;
}

void AppTheme::attach() {
    // Storage::reset() drops every listener, so this runs again after each reset.
    Storage::appThemeDarkMode.addListener([this](const bool&) { follow(); });
    // Picks up a value that changed while no listener was attached.
    follow();
}

void AppTheme::follow() {
    const bool dark = Storage::appThemeDarkMode.value();
    if (dark == m_values.dark) {
        return;
    }
    m_values = dark ? darkTheme() : lightTheme();
    Q_EMIT changed();
}

} // namespace tessaly
