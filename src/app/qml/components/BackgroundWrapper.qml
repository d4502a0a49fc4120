import QtQuick
import QtQuick.Shapes
import Tessaly

// The animated background of the sign-in screens: a diagonal gradient, the particles, and the
// screen's content centred on top. The particle layer lies under the content, so it only gets
// the clicks that the content leaves.
Item {
    id: wrapper
    default property alias content: holder.data

    // The same in both themes: from the top-left corner to the bottom-right corner.
    Shape {
        objectName: "backgroundGradient"
        anchors.fill: parent
        ShapePath {
            strokeWidth: -1
            fillGradient: LinearGradient {
                x1: 0
                y1: 0
                x2: wrapper.width
                y2: wrapper.height
                GradientStop { position: 0.0; color: "#1E1E2F" }
                GradientStop { position: 1.0; color: "#2B2B45" }
            }
            startX: 0
            startY: 0
            PathLine { x: wrapper.width; y: 0 }
            PathLine { x: wrapper.width; y: wrapper.height }
            PathLine { x: 0; y: wrapper.height }
            PathLine { x: 0; y: 0 }
        }
    }

    ParticleField {
        objectName: "particleField"
        anchors.fill: parent
        clip: true
    }

    // The screen's content; it centres itself in here (anchors.centerIn: parent).
    Item {
        id: holder
        anchors.fill: parent
    }
}
