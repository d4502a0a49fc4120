import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A translucent black layer over the whole window that takes every pointer event, with a
// progress circle and the status text under it.
Rectangle {
    id: overlay
    property string statusText
    anchors.fill: parent
    color: Qt.rgba(0, 0, 0, 0.6)
    z: 1000

    MouseArea {
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.AllButtons
        preventStealing: true
        onWheel: function (wheel) { wheel.accepted = true }
    }

    // Made only while shown: most starts never show it.
    Loader {
        anchors.centerIn: parent
        active: overlay.visible
        sourceComponent: Column {
            spacing: 20
            BusyIndicator {
                objectName: "busyIndicator"
                width: 70
                height: 70
                running: overlay.visible
                anchors.horizontalCenter: parent.horizontalCenter
            }
            Label {
                objectName: "busyStatusText"
                text: overlay.statusText
                color: "white"
                font.pointSize: 24
                anchors.horizontalCenter: parent.horizontalCenter
            }
        }
    }
}
