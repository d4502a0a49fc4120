import QtQuick
import Tessaly

// A translucent black layer over the whole window that takes every pointer event, with a
// progress circle and the status text under it.
Rectangle {
    id: overlay
    property string statusText
    anchors.fill: parent
    color: AppTheme.scrim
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
        source: "BusyStatus.qml"
        onLoaded: item.statusText = Qt.binding(function () { return overlay.statusText })
    }
}
