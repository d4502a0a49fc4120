import QtQuick
import Tessaly

// The animated background of the sign-in screens: a diagonal gradient with the particles over
// it, and the screen's content centred on top. The background layer lies under the content,
// so it only gets the clicks that the content leaves.
Item {
    id: wrapper
    default property alias content: holder.data

    // Draws the gradient too: the same in both themes, from the top-left corner to the
    // bottom-right corner.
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
