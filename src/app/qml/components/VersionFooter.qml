import QtQuick
import Tessaly

// "Version: x.y.z", and while a newer version waits, a dash and the clickable update notice.
Row {
    id: footer
    spacing: 4
    Text {
        objectName: "versionText"
        text: "Version: " + AppInfo.version
        font.pixelSize: AppTheme.smallTextSize
        opacity: 0.6
        color: AppTheme.backdropText
    }
    Text {
        visible: UpdateState.updateAvailable
        text: "-"
        font.pixelSize: AppTheme.smallTextSize
        opacity: 0.6
        color: AppTheme.backdropText
        Accessible.ignored: true
    }
    FooterLink {
        objectName: "updateNotice"
        visible: UpdateState.updateAvailable
        // Reading newestVersion makes the text follow a check that ends after the footer is shown.
        text: UpdateState.newestVersion !== "" ? UpdateState.noticeText(Tr.t("info_text_update_available"))
                                              : ""
        color: AppTheme.updateNotice
        onClicked: UpdateState.showUpdateDialog()
    }
}
