import QtQuick
import QtQuick.Templates as T
import QtQuick.Controls.Material
import Tessaly

// A filled button with an optional icon before its text, drawn with rectangles only so it keeps
// its background under the software renderer. Shaded under the pointer and while pressed,
// framed while it has the keyboard focus.
T.Button {
    id: button
    // The fill and the text on it.
    property color color: AppTheme.buttonBackground
    property color textColor: AppTheme.buttonText
    // A Material icon name shown before the text; none when empty.
    property string iconName

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)
    // Room above and below for the shadow and the focus frame, as the style's buttons keep.
    topInset: 6
    bottomInset: 6
    leftPadding: AppTheme.buttonPaddingHorizontal
    rightPadding: AppTheme.buttonPaddingHorizontal
    topPadding: AppTheme.buttonPaddingVertical
    bottomPadding: AppTheme.buttonPaddingVertical
    font.weight: AppTheme.buttonFontWeight
    font.capitalization: Font.MixedCase
    Accessible.name: text

    readonly property color shownTextColor: enabled ? textColor : Material.hintTextColor

    contentItem: Item {
        implicitWidth: row.implicitWidth
        implicitHeight: row.implicitHeight
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 8
            MaterialIcon {
                anchors.verticalCenter: parent.verticalCenter
                visible: button.iconName !== ""
                name: button.iconName
                color: button.shownTextColor
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: button.text
                font: button.font
                color: button.shownTextColor
                elide: Text.ElideRight
            }
        }
    }

    background: RaisedSurface {
        implicitWidth: 64
        implicitHeight: 36
        outlined: false
        elevation: !button.enabled ? 0 : button.down ? 4 : button.hovered ? 3 : 2
        color: button.enabled ? button.color : button.Material.buttonDisabledColor

        // The state layer: the text's colour, faint under the pointer, stronger while pressed.
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: button.textColor
            opacity: !button.enabled ? 0 : button.down ? 0.24 : button.hovered ? 0.12 : 0
        }
        Rectangle {
            objectName: "focusFrame"
            anchors.fill: parent
            anchors.margins: -3
            radius: parent.radius + 3
            color: "transparent"
            border.width: 2
            border.color: AppTheme.titleText
            visible: button.visualFocus
        }
    }
}
