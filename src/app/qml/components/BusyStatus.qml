import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tessaly

// The progress circle and the status text of the busy overlay. A file of its own so that it is
// compiled only when the overlay first shows.
Column {
    property string statusText
    spacing: 20
    BusyIndicator {
        objectName: "busyIndicator"
        // The sign-in screens above it do not carry the style's colours.
        Material.accent: AppTheme.primary
        width: 70
        height: 70
        running: visible
        anchors.horizontalCenter: parent.horizontalCenter
    }
    Label {
        objectName: "busyStatusText"
        text: parent.statusText
        color: "white"
        font.pointSize: 24
        anchors.horizontalCenter: parent.horizontalCenter
    }
}
