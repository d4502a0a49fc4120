import QtQuick
import TessalyStyle
import QtQuick.Templates as T
import Tessaly

// A new own vault: its name, an optional access password and an icon. What is sent and what
// follows lives in CreateVaultController; a click outside or Esc cancels.
Dialog {
    id: dialog
    objectName: "createVaultDialog"

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    modal: true
    title: Tr.t("text_title_create_new_vault")

    CreateVaultController {
        id: form
        objectName: "createVaultController"
        name: nameField.text
        password: passwordField.text
        onCloseRequested: dialog.close()
    }

    onOpened: nameField.forceActiveFocus()
    onClosed: { form.dialogClosed(); destroy() }

    contentItem: DialogContent {

        TextField {
            id: nameField
            objectName: "createVaultName"
            width: parent.width
            placeholderText: Tr.t("input_placeholder_vault_name")
            onAccepted: form.create()
        }
        TextField {
            id: passwordField
            objectName: "createVaultPassword"
            width: parent.width
            password: true
            placeholderText: Tr.t("input_placeholder_vault_password")
            onRevealToggled: revealed = !revealed
            onAccepted: form.create()
        }
        IconChooser {
            objectName: "createVaultIcons"
            width: parent.width
            glyphs: form.iconGlyphs
            selectedIcon: form.selectedIcon
            onChosen: function (icon) { form.selectedIcon = icon }
        }
        ErrorLine {
            objectName: "createVaultMessage"
            text: form.message
        }
    }

    footer: Row {
        layoutDirection: Qt.RightToLeft
        spacing: 8
        // In line with the content above it.
        padding: dialog.rightPadding
        topPadding: 0

        Button {
            objectName: "createVaultCreate"
            text: Tr.t("button_text_create")
            onClicked: form.create()
        }
        Button {
            objectName: "createVaultCancel"
            flat: true
            text: Tr.t("button_text_cancel")
            onClicked: dialog.close()
        }
    }
}
