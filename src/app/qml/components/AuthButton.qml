import QtQuick
import QtQuick.Templates as T
import Tessaly

// The raised button of the sign-in forms, as wide as the card. Built on the template with a
// flat rectangle of its own, so the style's button and its shader-drawn elevation (which the
// software renderer leaves out anyway) are not loaded for the sign-in screens.
T.Button {
    id: button
    width: parent ? parent.width : implicitWidth
    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)
    font.pixelSize: 14
    font.weight: AppTheme.buttonFontWeight
    font.capitalization: Font.MixedCase
    leftPadding: AppTheme.buttonPaddingHorizontal
    rightPadding: AppTheme.buttonPaddingHorizontal
    topPadding: AppTheme.buttonPaddingVertical
    bottomPadding: AppTheme.buttonPaddingVertical
    Accessible.name: text

    contentItem: Text {
        text: button.text
        font: button.font
        color: button.enabled ? AppTheme.buttonText : AppTheme.hintText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    background: Rectangle {
        implicitWidth: 64
        implicitHeight: 48
        radius: 4
        color: button.enabled ? AppTheme.buttonBackground : Qt.rgba(0.5, 0.5, 0.5, 0.35)
        opacity: button.down ? 0.8 : (button.hovered ? 0.92 : 1.0)
        border.width: button.visualFocus ? 2 : 0
        border.color: AppTheme.dark ? "white" : "black"
    }
}
