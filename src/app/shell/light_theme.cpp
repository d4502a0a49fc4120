/*
 * Fills a ThemeValues with the fixed colours and strengths of the light look and returns it by
 * value, reading no settings and keeping no state.
 */
#include "shell/app_theme.h"

namespace tessaly {

ThemeValues lightTheme() {
    ThemeValues t;
    t.dark = false;
    t.primary = QColor(0x3F, 0x51, 0xB5);
    t.secondary = QColor(0x79, 0x86, 0xCB);
    t.background = QColor(0xDE, 0xD9, 0xD9);
    t.appBarBackground = QColor(0x3F, 0x51, 0xB5);
    t.appBarForeground = Qt::white;
    // Black at 87% opacity lets the background through: over white it comes out as a grey of about
    // 33 out of 255.
    t.bodyText = QColor::fromRgbF(0, 0, 0, 0.87f);
    t.titleText = Qt::black;
    t.buttonBackground = QColor(0x3F, 0x51, 0xB5);
    t.buttonText = Qt::white;
    t.inputFilled = false;
    t.inputOutline = Qt::black;
    t.cardColor = QColor::fromRgbF(1, 1, 1, 0.54f);
    t.cardShadow = QColor::fromRgbF(1, 1, 1, 0.30f);
    t.highlight = QColor(0x79, 0x86, 0xCB); // lighter than the top bar, so the two read apart
    t.mediumLabel = QColor::fromRgbF(0, 0, 0, 0.6f);
    t.errorAccent = QColor(0xFF, 0x52, 0x52);
    t.surface = Qt::white;
    t.menuSurface = Qt::white;
    t.shadow = Qt::black;
    t.shadowStrength = 0.14;
    return t;
}

} // namespace tessaly
