import QtQuick
import TessalyStyle
import Tessaly

// The progress circle and the status text of the busy overlay. A file of its own so that it is
// compiled only when the overlay first shows.
Column {
    property string statusText
    spacing: 20
    BusyIndicator {
        objectName: "busyIndicator"
        width: 70
        height: 70
        running: visible
        anchors.horizontalCenter: parent.horizontalCenter
        Accessible.name: parent.statusText
    }
    Label {
        objectName: "busyStatusText"
        text: parent.statusText
        color: AppTheme.backdropText
        font.pointSize: 24
        anchors.horizontalCenter: parent.horizontalCenter
    }
}
