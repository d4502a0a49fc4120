import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tessaly

// The raised button of the sign-in forms, as wide as the card.
Button {
    id: button
    Layout.fillWidth: true
    Material.foreground: AppTheme.buttonText
    font.weight: AppTheme.buttonFontWeight
    font.capitalization: Font.MixedCase
    leftPadding: AppTheme.buttonPaddingHorizontal
    rightPadding: AppTheme.buttonPaddingHorizontal
    topInset: 0
    bottomInset: 0
    topPadding: AppTheme.buttonPaddingVertical
    bottomPadding: AppTheme.buttonPaddingVertical
    Accessible.name: text

    // A flat rectangle instead of the style's shader-drawn elevation, which the software
    // renderer leaves out.
    background: Rectangle {
        implicitHeight: 48
        radius: 4
        color: button.enabled ? AppTheme.buttonBackground : Qt.rgba(0.5, 0.5, 0.5, 0.35)
        opacity: button.down ? 0.8 : (button.hovered ? 0.92 : 1.0)
        border.width: button.visualFocus ? 2 : 0
        border.color: AppTheme.dark ? "white" : "black"
    }
}
