import QtQuick
import QtQuick.Templates as T
import Tessaly

// An entry of a menu: an optional glyph of the icon font (`icon.name`), 10 pixels, the text;
// both in the theme's medium label colour.
T.MenuItem {
    id: control

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)
    padding: 12
    horizontalPadding: 16
    spacing: 10
    icon.width: AppTheme.iconSize
    icon.height: AppTheme.iconSize
    icon.color: enabled ? AppTheme.mediumLabel : AppTheme.hintText
    font.pixelSize: AppTheme.controlTextSize + 2

    // The menu closes on triggered(), which a click emits; assistive technology gets the same.
    Accessible.name: text
    Accessible.onPressAction: if (control.enabled) control.clicked()

    contentItem: Row {
        spacing: control.spacing
        MaterialIcon {
            anchors.verticalCenter: parent.verticalCenter
            visible: control.icon.name !== ""
            name: control.icon.name
            size: control.icon.width
            color: control.icon.color
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: control.text
            font: control.font
            color: control.icon.color
            elide: Text.ElideRight
        }
    }

    background: Rectangle {
        implicitWidth: 200
        implicitHeight: AppTheme.menuItemHeight
        color: control.down ? AppTheme.pressedRipple
             : control.highlighted || control.hovered ? AppTheme.ripple
             : "transparent"
    }
}
