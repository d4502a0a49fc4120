import QtQuick
import QtQuick.Templates as T
import Tessaly

// A ring of dots, fading behind the leading one, turning while running. Plain rectangles
// turned by an animator: no shader, no canvas, the same on both renderers.
T.BusyIndicator {
    id: control

    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    padding: 6

    contentItem: Item {
        id: ring
        implicitWidth: 48
        implicitHeight: 48
        opacity: control.running ? 1 : 0
        visible: opacity > 0

        Behavior on opacity {
            OpacityAnimator { duration: 250 }
        }

        Repeater {
            id: dots
            model: 12
            Rectangle {
                required property int index
                readonly property real angle: index * 2 * Math.PI / dots.count
                readonly property real size: Math.max(4, Math.min(ring.width, ring.height) / 8)
                x: ring.width / 2 + (Math.min(ring.width, ring.height) / 2 - size) * Math.sin(angle) - size / 2
                y: ring.height / 2 - (Math.min(ring.width, ring.height) / 2 - size) * Math.cos(angle) - size / 2
                width: size
                height: size
                radius: size / 2
                color: AppTheme.primary
                opacity: 0.15 + 0.85 * index / (dots.count - 1)
            }
        }

        RotationAnimator {
            target: ring
            running: control.visible && control.running
            from: 0
            to: 360
            loops: Animation.Infinite
            duration: 1200
        }
    }
}
