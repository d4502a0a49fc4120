import QtQuick
import QtQuick.Templates as T
import Tessaly

// What the login and registration screens share: the animated background with the form's
// card centred on it, the language chooser top left, the version footer and the maker line in
// the bottom corners, and the busy overlay.
FocusScope {
    id: screen
    // A page of its own for assistive technology; the screen sets its name.
    Accessible.role: Accessible.Pane

    default property alias cardContent: card.content
    property bool busy: false
    property string statusText
    // Takes the focus when the screen is shown.
    property Item initialFocusItem

    function focusInitialItem() {
        if (initialFocusItem)
            initialFocusItem.forceActiveFocus(Qt.OtherFocusReason)
    }

    T.StackView.onActivated: focusInitialItem()
    Component.onCompleted: Qt.callLater(focusInitialItem)

    // First in the tree, so Tab reaches it before the form as it comes first on screen.
    LanguageSwitcher {
        z: 2
    }

    BackgroundWrapper {
        anchors.fill: parent

        AuthCard {
            id: card
            anchors.centerIn: parent
        }
    }

    VersionFooter {
        z: 2
        anchors.left: parent.left
        anchors.bottom: parent.bottom
        anchors.leftMargin: 10
        anchors.bottomMargin: 10
    }

    MadeByLine {
        z: 2
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.rightMargin: 10
        anchors.bottomMargin: 10
    }

    BusyOverlay {
        objectName: "busyOverlay"
        visible: screen.busy
        statusText: screen.statusText
    }
}
