import QtQuick
import QtQuick.Templates as T
import Tessaly

// The text button under a sign-in form that leads to the other form. Built on the template,
// like AuthButton, so the style's button is not loaded for the sign-in screens; it keeps the
// style's flat-button metrics and shades itself while hovered, pressed or focused.
T.Button {
    id: button
    // Centred on whole pixels, which keeps the text sharp.
    x: parent ? Math.round((parent.width - width) / 2) : 0
    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)
    topInset: 6
    bottomInset: 6
    padding: 12
    horizontalPadding: padding - 4
    font.pixelSize: 14
    font.weight: Font.Medium
    font.capitalization: Font.MixedCase
    Accessible.name: text

    contentItem: Text {
        text: button.text
        font: button.font
        color: button.enabled ? AppTheme.primary : AppTheme.hintText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    background: Rectangle {
        implicitWidth: 64
        // The style's flat-button height on the desktop.
        implicitHeight: 36
        radius: 2
        color: button.down ? AppTheme.pressedRipple
             : button.enabled && (button.hovered || button.visualFocus) ? AppTheme.ripple
             : "transparent"
        border.width: button.visualFocus ? 1 : 0
        border.color: AppTheme.primary
    }
}
