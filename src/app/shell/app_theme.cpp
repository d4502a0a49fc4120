/*
 * Keeps the value set of the theme in use and derives the remaining control colours from it,
 * mostly by its brightness. A change of the stored dark-mode flag reaches follow(), which swaps
 * the whole set and then emits one signal, on which QML reads the properties again. The single
 * instance is created on first use and is never deleted.
 */
#include "shell/app_theme.h"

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
    // Without this the QML engine would own the object and delete it with itself, leaving
    // instance() with a dangling pointer.
    QJSEngine::setObjectOwnership(theme, QJSEngine::CppOwnership);
    return theme;
}

void AppTheme::attach() {
    // Storage::reset() drops every listener, so this runs again after each reset.
    Storage::appThemeDarkMode.addListener([this](const bool&) { follow(); });
    follow();
}

void AppTheme::follow() {
    const bool dark = Storage::appThemeDarkMode.value();
    // The constructor has already taken the stored value, so attaching usually ends here without a
    // needless repaint.
    if (dark == m_values.dark) {
        return;
    }
    // The values are replaced before the signal, because bindings call the getters while it is
    // being emitted.
    m_values = dark ? darkTheme() : lightTheme();
    Q_EMIT changed();
}

QColor AppTheme::foreground() const {
    return m_values.dark ? QColor(Qt::white) : QColor(Qt::black);
}

QColor AppTheme::hintText() const {
    // fromRgba() reads the number as alpha, red, green, blue: 0x4cffffff is white at 76/255, about
    // 30 % opaque, and 0x60000000 is black at about 38 %.
    return m_values.dark ? QColor::fromRgba(0x4cffffff) : QColor::fromRgba(0x60000000);
}

QColor AppTheme::secondaryText() const {
    return m_values.dark ? QColor::fromRgba(0xb2ffffff) : QColor::fromRgba(0x89000000);
}

QColor AppTheme::ripple() const {
    return m_values.dark ? QColor::fromRgba(0x20ffffff) : QColor::fromRgba(0x10000000);
}

QColor AppTheme::pressedRipple() const {
    QColor shade = ripple();
    // Doubles 0x20 to 0x40 in the dark theme and 0x10 to 0x20 in the light one. The ripple's alpha
    // must stay at 127 or below for the result to fit in 255.
    shade.setAlpha(shade.alpha() * 2);
    return shade;
}

QColor AppTheme::highlightedRipple() const {
    QColor faint = m_values.primary;
    faint.setAlpha(m_values.dark ? 0x32 : 0x1e);
    return faint;
}

QColor AppTheme::card() const {
    // The default card of a dark theme: a mid grey over the near-black page.
    return m_values.cardColor.isValid() ? m_values.cardColor : QColor(0x42, 0x42, 0x42);
}

QColor AppTheme::surfaceOutline() const {
    return m_values.dark ? QColor::fromRgbF(1, 1, 1, 0.14f) : QColor::fromRgbF(0, 0, 0, 0.14f);
}

QColor AppTheme::divider() const {
    return m_values.dark ? QColor::fromRgbF(1, 1, 1, 0.12f) : QColor::fromRgbF(0, 0, 0, 0.12f);
}

QColor AppTheme::switchTrackOn() const {
    QColor track = m_values.primary;
    track.setAlpha(0x80);
    return track;
}

QColor AppTheme::switchTrackOff() const {
    return m_values.dark ? QColor::fromRgba(0x4dffffff) : QColor::fromRgba(0x61000000);
}

QColor AppTheme::switchHandleOff() const {
    return m_values.dark ? QColor(0xBD, 0xBD, 0xBD) : QColor(0xFA, 0xFA, 0xFA);
}

QColor AppTheme::switchTrackDisabled() const {
    return m_values.dark ? QColor::fromRgba(0x1fffffff) : QColor::fromRgba(0x1f000000);
}

QColor AppTheme::switchHandleDisabled() const {
    return m_values.dark ? QColor(0x42, 0x42, 0x42) : QColor(0xBD, 0xBD, 0xBD);
}

} // namespace tessaly
