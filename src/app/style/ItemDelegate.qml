import QtQuick
import QtQuick.Templates as T
import Tessaly

// A row of a list (the entries of a drop-down list): its text, shaded while highlighted,
// under the pointer or pressed.
T.ItemDelegate {
    id: control

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)
    padding: 12
    horizontalPadding: 16
    font.pixelSize: AppTheme.controlTextSize

    Accessible.name: text
    Accessible.onPressAction: if (control.enabled) control.clicked()

    contentItem: Text {
        text: control.text
        font: control.font
        color: control.enabled ? AppTheme.foreground : AppTheme.hintText
        elide: Text.ElideRight
        verticalAlignment: Text.AlignVCenter
    }

    background: Rectangle {
        implicitHeight: AppTheme.menuItemHeight
        color: control.down ? AppTheme.pressedRipple
             : control.highlighted || control.hovered || control.visualFocus ? AppTheme.ripple
             : "transparent"
    }
}
