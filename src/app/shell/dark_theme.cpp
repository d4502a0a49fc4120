/*
 * Fills in the dark set of theme values; a field not assigned here keeps its default from
 * ThemeValues, so the paddings, radius and point sizes come from there.
 */
#include "shell/app_theme.h"

namespace tessaly {

ThemeValues darkTheme() {
    ThemeValues t;
    t.dark = true;
    t.primary = QColor(0x90, 0xCA, 0xF9);
    t.secondary = QColor(0x60, 0x7D, 0x8B); // the Material blue-grey
    t.background = QColor(0x1A, 0x19, 0x19);
    t.appBarBackground = Qt::black;
    t.appBarForeground = Qt::white;
    t.bodyText = QColor::fromRgbF(1, 1, 1, 0.70f);
    t.titleText = Qt::white;
    t.buttonBackground = QColor(0x90, 0xCA, 0xF9);
    t.buttonText = Qt::black;
    t.inputFilled = true;
    t.inputFill = QColor(0x1E, 0x1E, 0x1E);
    t.inputOutline = Qt::black;
    t.highlight = QColor(0x42, 0x42, 0x42);
    t.mediumLabel = QColor::fromRgbF(1, 1, 1, 0.7f);
    t.errorAccent = QColor(0xFF, 0x52, 0x52);
    // A higher surface is a lighter one.
    t.surface = t.background.lighter(175);
    // lighter() multiplies the HSV value: the background's brightest channel is 26, so 175 gives
    // about 45 and 255 about 66.
    t.menuSurface = t.background.lighter(255);
    t.shadow = Qt::black;
    t.shadowStrength = 0.32;
    return t;
}

} // namespace tessaly
