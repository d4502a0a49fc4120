import QtQuick
import QtQuick.Templates as T
import Tessaly

// A raised button, or with `flat` a text button in the primary colour (the links under the
// sign-in forms). `icon.name` puts a glyph of the icon font before the text; `fill` and
// `label` recolour a raised button (a warning's red, for one), `icon.color` a flat one.
T.Button {
    id: control

    property color fill: AppTheme.buttonBackground
    property color label: AppTheme.buttonText

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)

    // Room above and below for the shadow and the focus frame.
    topInset: 6
    bottomInset: 6
    leftPadding: flat ? 8 : AppTheme.buttonPaddingHorizontal
    rightPadding: flat ? 8 : AppTheme.buttonPaddingHorizontal
    topPadding: AppTheme.buttonPaddingVertical
    bottomPadding: AppTheme.buttonPaddingVertical
    spacing: 8
    icon.width: AppTheme.iconSize
    icon.height: AppTheme.iconSize
    icon.color: !enabled ? AppTheme.hintText : flat ? AppTheme.primary : label
    font.pixelSize: AppTheme.controlTextSize
    font.weight: flat ? Font.Medium : AppTheme.buttonFontWeight
    font.capitalization: Font.MixedCase

    Accessible.name: text
    // Voice control and switch access press the button as a click would.
    Accessible.onPressAction: if (control.enabled) control.clicked()

    contentItem: Item {
        implicitWidth: (glyph.visible ? glyph.implicitWidth + control.spacing : 0) + caption.implicitWidth
        implicitHeight: Math.max(glyph.visible ? glyph.implicitHeight : 0, caption.implicitHeight)
        Row {
            anchors.centerIn: parent
            spacing: control.spacing
            MaterialIcon {
                id: glyph
                anchors.verticalCenter: parent.verticalCenter
                visible: control.icon.name !== ""
                name: control.icon.name
                size: control.icon.width
                color: control.icon.color
            }
            Text {
                id: caption
                anchors.verticalCenter: parent.verticalCenter
                // Elided only where the button is narrower than its text.
                width: Math.min(implicitWidth, control.availableWidth - (glyph.visible ? glyph.width + control.spacing : 0))
                text: control.text
                font: control.font
                color: control.icon.color
                elide: Text.ElideRight
            }
        }
    }

    background: Elevation {
        implicitWidth: 64
        implicitHeight: AppTheme.controlHeight
        outlined: false
        elevation: control.flat || !control.enabled ? 0 : control.down ? 4 : control.hovered ? 3 : 2
        color: control.flat ? "transparent" : control.enabled ? control.fill : AppTheme.disabledFill

        // The state layer: the label's colour, faint under the pointer, stronger while pressed.
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: control.icon.color
            opacity: !control.enabled ? 0 : control.down ? 0.24 : control.hovered ? 0.12 : 0
        }
        Rectangle {
            objectName: "focusFrame"
            anchors.fill: parent
            anchors.margins: -3
            radius: parent.radius + 3
            color: "transparent"
            border.width: 2
            border.color: control.flat ? AppTheme.primary : AppTheme.focusRing
            visible: control.visualFocus
        }
    }
}
