import QtQuick
import Tessaly

// "Version: x.y.z", and while a newer version waits, a dash and the clickable update notice.
Row {
    id: footer
    spacing: 4
    Text {
        objectName: "versionText"
        text: "Version: " + AppInfo.version
        font.pixelSize: 12
        opacity: 0.6
        color: "white"
    }
    Text {
        visible: UpdateState.updateAvailable
        text: "-"
        font.pixelSize: 12
        opacity: 0.6
        color: "white"
    }
    Text {
        id: notice
        objectName: "updateNotice"
        visible: UpdateState.updateAvailable
        text: UpdateState.noticeText(Tr.t("info_text_update_available"))
        font.pixelSize: 12
        font.underline: noticeArea.containsMouse
        color: "#FFB74D"
        Accessible.role: Accessible.Link
        Accessible.name: text
        MouseArea {
            id: noticeArea
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: UpdateState.showUpdateDialog()
        }
    }
}
