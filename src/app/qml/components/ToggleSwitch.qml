import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tessaly

// The style's switch with an indicator of plain rectangles: the style's own gives the handle a
// shader-drawn shadow, and the software renderer then leaves the handle out. A halo around the
// handle shows the pointer and the keyboard focus.
Switch {
    id: control

    indicator: Item {
        property alias handle: handle
        implicitWidth: 38
        implicitHeight: 32
        x: control.text ? (control.mirrored ? control.width - width - control.rightPadding : control.leftPadding)
                        : control.leftPadding + (control.availableWidth - width) / 2
        y: control.topPadding + (control.availableHeight - height) / 2

        Rectangle {
            objectName: "switchTrack"
            width: parent.width
            height: 14
            radius: height / 2
            y: (parent.height - height) / 2
            color: !control.enabled ? control.Material.switchDisabledTrackColor
                 : control.checked ? control.Material.switchCheckedTrackColor
                 : control.Material.switchUncheckedTrackColor
        }

        Rectangle {
            objectName: "switchHalo"
            width: 36
            height: 36
            radius: width / 2
            x: handle.x + (handle.width - width) / 2
            y: handle.y + (handle.height - height) / 2
            color: control.checked ? control.Material.highlightedRippleColor : control.Material.rippleColor
            visible: control.enabled && (control.down || control.visualFocus || control.hovered)
        }

        RaisedSurface {
            id: handle
            objectName: "switchHandle"
            x: Math.max(0, Math.min(parent.width - width, control.visualPosition * parent.width - width / 2))
            y: (parent.height - height) / 2
            width: 20
            height: 20
            radius: width / 2
            elevation: 1
            outlined: !control.checked
            color: !control.enabled ? control.Material.switchDisabledHandleColor
                 : control.checked ? control.Material.switchCheckedHandleColor
                 : control.Material.switchUncheckedHandleColor

            Behavior on x {
                enabled: !control.pressed
                SmoothedAnimation { duration: 300 }
            }
        }
    }
}
