import QtQuick
import QtQuick.Templates as T
import Tessaly

// A round icon button: `icon.name` is a glyph of the icon font, `text` names the button for
// assistive technology (and for a tool tip, where the screen sets one). A shade of the icon's
// own colour marks hover, press and keyboard focus, so it reads on a light bar and on the
// dark background of the sign-in screens alike.
T.ToolButton {
    id: control

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)

    padding: 6
    display: T.AbstractButton.IconOnly
    icon.width: AppTheme.iconSize
    icon.height: AppTheme.iconSize
    icon.color: enabled ? AppTheme.mediumLabel : AppTheme.hintText

    Accessible.name: text
    Accessible.onPressAction: if (control.enabled) control.clicked()

    contentItem: MaterialIcon {
        name: control.icon.name
        size: control.icon.width
        color: control.icon.color
    }

    background: Rectangle {
        implicitWidth: 48
        implicitHeight: 48
        radius: width / 2
        visible: control.down || control.hovered || control.visualFocus || control.checked
        color: Qt.rgba(control.icon.color.r, control.icon.color.g, control.icon.color.b,
                       control.down ? 0.24 : 0.12)
    }
}
