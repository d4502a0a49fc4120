import QtQuick
import TessalyStyle
import QtQuick.Templates as T
import Tessaly

// Asks before the app closes for the restart helper to install the downloaded version.
Dialog {
    id: dialog
    objectName: "restartWarningDialog"

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    modal: true
    // A fixed width for the wrapped text: the content's own width would depend on the dialog's.
    contentWidth: 480
    title: UpdateState.warningTitle
    onClosed: destroy()

    contentItem: Label {
        objectName: "restartWarningText"
        width: 480
        wrapMode: Text.Wrap
        text: UpdateState.warningText
    }

    footer: Row {
        layoutDirection: Qt.RightToLeft
        spacing: 8
        padding: 12
        Button {
            objectName: "restartWarningConfirm"
            text: UpdateState.warningConfirmText
            onClicked: {
                dialog.close()
                UpdateState.restart()
            }
        }
        Button {
            objectName: "restartWarningCancel"
            flat: true
            text: UpdateState.warningCancelText
            onClicked: dialog.close()
        }
    }
}
