import QtQuick
import QtQuick.Templates as T
import Tessaly

// A switch: a track and a round handle, with a halo around the handle under the pointer and
// with the keyboard focus. Plain rectangles, so the software renderer draws the handle too.
T.Switch {
    id: control

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding,
                             implicitIndicatorHeight + topPadding + bottomPadding)
    padding: 8
    spacing: 8

    Accessible.name: text
    Accessible.onToggleAction: if (control.enabled) { control.toggle(); control.toggled() }
    Accessible.onPressAction: if (control.enabled) { control.toggle(); control.toggled() }

    indicator: Item {
        readonly property alias handle: handle
        implicitWidth: 38
        implicitHeight: 32
        x: control.text ? (control.mirrored ? control.width - width - control.rightPadding : control.leftPadding)
                        : control.leftPadding + (control.availableWidth - width) / 2
        y: control.topPadding + (control.availableHeight - height) / 2

        Rectangle {
            width: parent.width
            height: 14
            radius: height / 2
            y: (parent.height - height) / 2
            color: !control.enabled ? AppTheme.switchTrackDisabled
                 : control.checked ? AppTheme.switchTrackOn : AppTheme.switchTrackOff
        }

        Rectangle {
            width: 36
            height: 36
            radius: width / 2
            x: handle.x + (handle.width - width) / 2
            y: handle.y + (handle.height - height) / 2
            color: control.checked ? AppTheme.highlightedRipple : AppTheme.ripple
            visible: control.enabled && (control.down || control.visualFocus || control.hovered)
        }

        Elevation {
            id: handle
            x: Math.max(0, Math.min(parent.width - width, control.visualPosition * parent.width - width / 2))
            y: (parent.height - height) / 2
            width: 20
            height: 20
            radius: width / 2
            elevation: 1
            outlined: !control.checked
            color: !control.enabled ? AppTheme.switchHandleDisabled
                 : control.checked ? AppTheme.primary : AppTheme.switchHandleOff

            Behavior on x {
                enabled: !control.pressed
                SmoothedAnimation { duration: 300 }
            }
        }
    }

    contentItem: Text {
        leftPadding: control.indicator && !control.mirrored ? control.indicator.width + control.spacing : 0
        rightPadding: control.indicator && control.mirrored ? control.indicator.width + control.spacing : 0
        text: control.text
        font: control.font
        color: control.enabled ? AppTheme.bodyText : AppTheme.hintText
        elide: Text.ElideRight
        verticalAlignment: Text.AlignVCenter
    }
}
