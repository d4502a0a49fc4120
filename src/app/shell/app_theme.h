#pragma once

#include <QColor>
#include <QObject>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace tessaly {

// The values one theme sets; everything else keeps the Material style's defaults.
struct ThemeValues {
    bool dark = true;
    QColor primary;
    QColor secondary;
    QColor background;
    QColor appBarBackground;
    QColor appBarForeground;
    int bodyPointSize = 16;
    QColor bodyText;
    int titlePointSize = 22;
    QColor titleText;
    QColor buttonBackground;
    QColor buttonText;
    bool inputFilled = false;
    QColor inputFill; // only when filled
    QColor inputOutline;
    int inputOutlineWidth = 1;
    int inputRadius = 4;
    QColor cardColor;  // invalid: the style's default
    QColor cardShadow; // invalid: the style's default
    int buttonPaddingHorizontal = 24;
    int buttonPaddingVertical = 12;
    int buttonFontWeight = 600; // semi-bold
    // The top bar's and the settings header strip's highlight.
    QColor highlight;
    QColor mediumLabel; // icons and texts of menus
    QColor errorAccent;
};

ThemeValues lightTheme();
ThemeValues darkTheme();

// The theme in use, for QML: follows Storage.appThemeDarkMode, which the settings screen sets
// and start-up restores. Every property changes together on a switch.
class AppTheme : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool dark READ dark NOTIFY changed)
    Q_PROPERTY(QColor primary READ primary NOTIFY changed)
    Q_PROPERTY(QColor secondary READ secondary NOTIFY changed)
    Q_PROPERTY(QColor background READ background NOTIFY changed)
    Q_PROPERTY(QColor appBarBackground READ appBarBackground NOTIFY changed)
    Q_PROPERTY(QColor appBarForeground READ appBarForeground NOTIFY changed)
    Q_PROPERTY(int bodyPointSize READ bodyPointSize NOTIFY changed)
    Q_PROPERTY(QColor bodyText READ bodyText NOTIFY changed)
    Q_PROPERTY(int titlePointSize READ titlePointSize NOTIFY changed)
    Q_PROPERTY(QColor titleText READ titleText NOTIFY changed)
    Q_PROPERTY(QColor buttonBackground READ buttonBackground NOTIFY changed)
    Q_PROPERTY(QColor buttonText READ buttonText NOTIFY changed)
    Q_PROPERTY(bool inputFilled READ inputFilled NOTIFY changed)
    Q_PROPERTY(QColor inputFill READ inputFill NOTIFY changed)
    Q_PROPERTY(QColor inputOutline READ inputOutline NOTIFY changed)
    Q_PROPERTY(int inputOutlineWidth READ inputOutlineWidth NOTIFY changed)
    Q_PROPERTY(int inputRadius READ inputRadius NOTIFY changed)
    Q_PROPERTY(bool customCard READ customCard NOTIFY changed)
    Q_PROPERTY(QColor cardColor READ cardColor NOTIFY changed)
    Q_PROPERTY(QColor cardShadow READ cardShadow NOTIFY changed)
    Q_PROPERTY(int buttonPaddingHorizontal READ buttonPaddingHorizontal CONSTANT)
    Q_PROPERTY(int buttonPaddingVertical READ buttonPaddingVertical CONSTANT)
    Q_PROPERTY(int buttonFontWeight READ buttonFontWeight CONSTANT)
    Q_PROPERTY(QColor highlight READ highlight NOTIFY changed)
    Q_PROPERTY(QColor mediumLabel READ mediumLabel NOTIFY changed)
    Q_PROPERTY(QColor errorAccent READ errorAccent NOTIFY changed)
    // The style's control colours for this theme, for the sign-in screens, which are drawn
    // without loading the style.
    Q_PROPERTY(QColor foreground READ foreground NOTIFY changed)
    Q_PROPERTY(QColor hintText READ hintText NOTIFY changed)
    Q_PROPERTY(QColor secondaryText READ secondaryText NOTIFY changed)
    Q_PROPERTY(QColor ripple READ ripple NOTIFY changed)
    Q_PROPERTY(QColor pressedRipple READ pressedRipple NOTIFY changed)
    Q_PROPERTY(QColor highlightedRipple READ highlightedRipple NOTIFY changed)
public:
    static AppTheme* instance();
    static AppTheme* create(QQmlEngine*, QJSEngine*);

    const ThemeValues& values() const { return m_values; }

    bool dark() const { return m_values.dark; }
    QColor primary() const { return m_values.primary; }
    QColor secondary() const { return m_values.secondary; }
    QColor background() const { return m_values.background; }
    QColor appBarBackground() const { return m_values.appBarBackground; }
    QColor appBarForeground() const { return m_values.appBarForeground; }
    int bodyPointSize() const { return m_values.bodyPointSize; }
    QColor bodyText() const { return m_values.bodyText; }
    int titlePointSize() const { return m_values.titlePointSize; }
    QColor titleText() const { return m_values.titleText; }
    QColor buttonBackground() const { return m_values.buttonBackground; }
    QColor buttonText() const { return m_values.buttonText; }
    bool inputFilled() const { return m_values.inputFilled; }
    QColor inputFill() const { return m_values.inputFill; }
    QColor inputOutline() const { return m_values.inputOutline; }
    int inputOutlineWidth() const { return m_values.inputOutlineWidth; }
    int inputRadius() const { return m_values.inputRadius; }
    bool customCard() const { return m_values.cardColor.isValid(); }
    QColor cardColor() const { return m_values.cardColor; }
    QColor cardShadow() const { return m_values.cardShadow; }
    int buttonPaddingHorizontal() const { return m_values.buttonPaddingHorizontal; }
    int buttonPaddingVertical() const { return m_values.buttonPaddingVertical; }
    int buttonFontWeight() const { return m_values.buttonFontWeight; }
    QColor highlight() const { return m_values.highlight; }
    QColor mediumLabel() const { return m_values.mediumLabel; }
    QColor errorAccent() const { return m_values.errorAccent; }
    QColor foreground() const;
    QColor hintText() const;
    QColor secondaryText() const;
    QColor ripple() const;
    // The shade of a flat control while it is pressed: the ripple, twice as strong.
    QColor pressedRipple() const;
    // The primary colour, faint: the shade around a checked box.
    QColor highlightedRipple() const;

    // Listens to Storage.appThemeDarkMode from now on and takes its current value.
    void attach();
    void follow();

Q_SIGNALS:
    void changed();

private:
    explicit AppTheme(QObject* parent = nullptr);
    ThemeValues m_values;
};

} // namespace tessaly
