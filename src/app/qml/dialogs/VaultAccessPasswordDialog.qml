import QtQuick
import TessalyStyle
import QtQuick.Templates as T
import Tessaly

// Asks for the access password of a locked vault before the vault list enters it. The check
// and what follows it live in VaultAccessPasswordCheck; a click outside or Esc cancels.
Dialog {
    id: dialog
    objectName: "vaultAccessPasswordDialog"

    required property ViewVaults vaults
    required property int section
    required property int row

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    modal: true
    title: Tr.t("text_title_access_vault_password")

    VaultAccessPasswordCheck {
        id: check
        objectName: "vaultAccessPasswordCheck"
        password: passwordField.text
        onCloseRequested: dialog.close()
    }

    Component.onCompleted: check.openFor(vaults, section, row)
    onOpened: passwordField.forceActiveFocus()
    onClosed: destroy()

    contentItem: Column {
        spacing: 8

        TextField {
            id: passwordField
            objectName: "vaultAccessPasswordField"
            width: 400
            echoMode: TextInput.Password
            inputMethodHints: Qt.ImhHiddenText | Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
            placeholderText: Tr.t("input_placeholder_vault_password")
            onAccepted: check.enter()
        }

        Label {
            objectName: "vaultAccessPasswordError"
            width: passwordField.width
            visible: check.incorrect
            wrapMode: Text.Wrap
            color: AppTheme.errorAccent
            text: Tr.t("text_error_access_vault_incorrect_password")
        }
    }

    footer: Row {
        layoutDirection: Qt.RightToLeft
        spacing: 8
        // In line with the content above it.
        padding: dialog.rightPadding
        topPadding: 0

        Button {
            objectName: "vaultAccessPasswordEnter"
            text: Tr.t("button_text_enter")
            enabled: !check.busy
            onClicked: check.enter()
        }
        Button {
            objectName: "vaultAccessPasswordCancel"
            text: Tr.t("button_text_cancel")
            onClicked: dialog.close()
        }
    }
}
