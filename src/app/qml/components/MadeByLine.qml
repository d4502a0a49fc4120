import QtQuick
import Tessaly

// The maker line; a click opens the maker's web site in the browser.
Text {
    objectName: "madeByLine"
    text: "Made by Orvanta"
    font.pixelSize: 12
    color: "white"
    opacity: area.containsMouse ? 1.0 : 0.7
    Accessible.role: Accessible.Link
    Accessible.name: text
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: AppInfo.openMakerSite()
    }
}
