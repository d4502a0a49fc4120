import QtQuick
import TessalyStyle
import QtQuick.Templates as T
import Tessaly

// The update dialog of the sign-in screens' notice: the newer version, its download size, and
// the download and restart through UpdateActions. It follows every change of the update state.
Dialog {
    id: dialog
    objectName: "updateDialog"

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    modal: true
    // A fixed width for the wrapped text: the content's own width would depend on the dialog's.
    contentWidth: 560
    title: UpdateState.title
    onClosed: destroy()

    contentItem: Column {
        spacing: 16
        Label {
            objectName: "updateDialogText"
            width: 560
            wrapMode: Text.Wrap
            text: UpdateState.availabilityLine + ", " + UpdateState.explanationLine
        }
        UpdateActions {
            prefix: "updateDialog"
            onSkipped: dialog.close()
        }
    }
}
