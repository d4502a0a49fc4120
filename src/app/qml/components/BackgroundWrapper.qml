import QtQuick

// The animated background of the sign-in screens: a diagonal gradient, the particles, and the
// screen's content centred on top.
Item {
    id: wrapper
    default property alias content: holder.data

    Rectangle {
        anchors.fill: parent
        gradient: Gradient {
            orientation: Gradient.Vertical
            GradientStop { position: 0.0; color: "#1E1E2F" }
            GradientStop { position: 1.0; color: "#2B2B45" }
        }
    }

    Item {
        id: holder
        anchors.fill: parent
    }
}
