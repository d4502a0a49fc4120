#pragma once

#include <QColor>
#include <QObject>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace tessaly {

// The values one theme sets; the rest of what the controls draw with is derived from them
// (AppTheme) or is the same in both themes.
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
    QColor cardColor;  // invalid: the default card of the theme's brightness
    QColor cardShadow; // invalid: a black shadow
    int buttonPaddingHorizontal = 24;
    int buttonPaddingVertical = 12;
    int buttonFontWeight = 600; // semi-bold
    // The top bar's and the settings header strip's highlight.
    QColor highlight;
    QColor mediumLabel; // icons and texts of menus
    QColor errorAccent;
    // Raised surfaces: buttons' and cards' (up to elevation 4), and menus' and lists' above them.
    QColor surface;
    QColor menuSurface;
    QColor shadow;
    qreal shadowStrength = 0.14; // opacity of the darkest shadow layer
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
    // What the controls of the style draw with.
    Q_PROPERTY(QColor surface READ surface NOTIFY changed)
    Q_PROPERTY(QColor menuSurface READ menuSurface NOTIFY changed)
    Q_PROPERTY(QColor card READ card NOTIFY changed)
    Q_PROPERTY(QColor shadow READ shadow NOTIFY changed)
    Q_PROPERTY(qreal shadowStrength READ shadowStrength NOTIFY changed)
    Q_PROPERTY(QColor surfaceOutline READ surfaceOutline NOTIFY changed)
    Q_PROPERTY(QColor divider READ divider NOTIFY changed)
    Q_PROPERTY(QColor focusRing READ focusRing NOTIFY changed)
    Q_PROPERTY(QColor disabledFill READ disabledFill CONSTANT)
    Q_PROPERTY(QColor onAccent READ onAccent CONSTANT)
    Q_PROPERTY(QColor toolTipFill READ toolTipFill CONSTANT)
    Q_PROPERTY(QColor toolTipText READ toolTipText CONSTANT)
    Q_PROPERTY(QColor alertDot READ alertDot CONSTANT)
    // A check that went well (a join code the service knows).
    Q_PROPERTY(QColor successAccent READ successAccent CONSTANT)
    Q_PROPERTY(QColor scrim READ scrim CONSTANT)
    Q_PROPERTY(QColor backdropText READ backdropText CONSTANT)
    Q_PROPERTY(QColor backdropHover READ backdropHover CONSTANT)
    Q_PROPERTY(QColor updateNotice READ updateNotice CONSTANT)
    Q_PROPERTY(QColor switchTrackOn READ switchTrackOn NOTIFY changed)
    Q_PROPERTY(QColor switchTrackOff READ switchTrackOff NOTIFY changed)
    Q_PROPERTY(QColor switchHandleOff READ switchHandleOff NOTIFY changed)
    Q_PROPERTY(QColor switchTrackDisabled READ switchTrackDisabled NOTIFY changed)
    Q_PROPERTY(QColor switchHandleDisabled READ switchHandleDisabled NOTIFY changed)
    // Metrics, the same in both themes.
    Q_PROPERTY(int cardRadius READ cardRadius CONSTANT)
    Q_PROPERTY(int controlHeight READ controlHeight CONSTANT)
    Q_PROPERTY(int fieldHeight READ fieldHeight CONSTANT)
    Q_PROPERTY(int menuItemHeight READ menuItemHeight CONSTANT)
    Q_PROPERTY(int iconSize READ iconSize CONSTANT)
    Q_PROPERTY(int smallTextSize READ smallTextSize CONSTANT)
    Q_PROPERTY(int controlTextSize READ controlTextSize CONSTANT)
    Q_PROPERTY(int fieldTextSize READ fieldTextSize CONSTANT)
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

    QColor surface() const { return m_values.surface; }
    QColor menuSurface() const { return m_values.menuSurface; }
    QColor card() const;
    QColor shadow() const { return m_values.shadow; }
    qreal shadowStrength() const { return m_values.shadowStrength; }
    QColor surfaceOutline() const;
    QColor divider() const;
    QColor focusRing() const { return m_values.titleText; }
    static QColor disabledFill() { return QColor::fromRgbF(0.5f, 0.5f, 0.5f, 0.35f); }
    static QColor onAccent() { return Qt::white; }
    static QColor toolTipFill() {
        return QColor::fromRgbF(0x61 / 255.0f, 0x61 / 255.0f, 0x61 / 255.0f, 0.9f);
    }
    static QColor toolTipText() { return Qt::white; }
    static QColor alertDot() { return Qt::red; }
    static QColor successAccent() { return QColor(0x4C, 0xAF, 0x50); }
    static QColor scrim() { return QColor::fromRgbF(0, 0, 0, 0.6f); }
    // Texts and icons on the sign-in screens' background, which is dark in both themes.
    static QColor backdropText() { return Qt::white; }
    static QColor backdropHover() { return QColor::fromRgbF(1, 1, 1, 0.12f); }
    static QColor updateNotice() { return QColor(0xFF, 0xB7, 0x4D); }
    QColor switchTrackOn() const;
    QColor switchTrackOff() const;
    QColor switchHandleOff() const;
    QColor switchTrackDisabled() const;
    QColor switchHandleDisabled() const;

    static int cardRadius() { return 12; }
    static int controlHeight() { return 36; }
    static int fieldHeight() { return 58; }
    static int menuItemHeight() { return 48; }
    static int iconSize() { return 24; }
    static int smallTextSize() { return 12; }
    static int controlTextSize() { return 14; }
    static int fieldTextSize() { return 16; }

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
