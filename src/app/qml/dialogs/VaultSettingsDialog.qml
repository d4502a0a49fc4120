import QtQuick
import TessalyStyle
import QtQuick.Templates as T
import Tessaly

// An own vault's name, access password and icon, and its deletion, which asks first. The
// rules (the hidden-password marker, what is sent, what changes on the record) live in
// VaultSettingsController.
Dialog {
    id: dialog
    objectName: "vaultSettingsDialog"

    required property ViewVaultDetail detail

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    modal: true
    title: Tr.t("text_title_edit_vault")

    VaultSettingsController {
        id: form
        objectName: "vaultSettingsController"
        onCloseRequested: dialog.close()
        onDeleteConfirmationShownChanged: deleteConfirmationShown ? confirmation.open() : confirmation.close()
    }

    Component.onCompleted: {
        form.openFor(detail)
        nameField.text = form.name
        passwordField.text = form.password
    }
    onOpened: nameField.forceActiveFocus()
    onClosed: { form.dialogClosed(); destroy() }

    contentItem: DialogContent {

        TextField {
            id: nameField
            objectName: "vaultSettingsName"
            width: parent.width
            placeholderText: Tr.t("input_placeholder_vault_name")
            onTextChanged: form.name = text
            onAccepted: form.save()
        }
        TextField {
            id: passwordField
            objectName: "vaultSettingsPassword"
            width: parent.width
            password: true
            revealed: form.passwordVisible
            placeholderText: Tr.t("input_placeholder_vault_password")
            onTextChanged: form.password = text
            onRevealToggled: form.passwordVisible = !form.passwordVisible
            onAccepted: form.save()
        }
        IconChooser {
            objectName: "vaultSettingsIcons"
            width: parent.width
            glyphs: form.iconGlyphs
            selectedIcon: form.selectedIcon
            onChosen: function (icon) { form.selectedIcon = icon }
        }
        ErrorLine {
            objectName: "vaultSettingsMessage"
            text: form.deleteConfirmationShown ? "" : form.message
        }
    }

    footer: Item {
        implicitHeight: buttons.implicitHeight
        implicitWidth: deleteButton.implicitWidth + buttons.implicitWidth + dialog.leftPadding

        Button {
            id: deleteButton
            objectName: "vaultSettingsDelete"
            // In line with the content above it, as the buttons on the right are.
            x: dialog.leftPadding
            y: buttons.topPadding
            flat: true
            icon.color: AppTheme.errorAccent
            text: Tr.t("button_text_delete_vault")
            onClicked: form.requestDelete()
        }
        Row {
            id: buttons
            anchors.right: parent.right
            layoutDirection: Qt.RightToLeft
            spacing: 8
            padding: dialog.rightPadding
            topPadding: 0
            Button {
                objectName: "vaultSettingsSave"
                text: Tr.t("button_text_save")
                enabled: !form.busy
                onClicked: form.save()
            }
            Button {
                objectName: "vaultSettingsCancel"
                flat: true
                text: Tr.t("button_text_cancel")
                onClicked: dialog.close()
            }
        }
    }

    // The deletion takes every member's entries with it and cannot be undone: it asks first.
    Dialog {
        id: confirmation
        objectName: "deleteVaultConfirmation"
        parent: T.Overlay.overlay
        anchors.centerIn: parent
        modal: true
        title: Tr.t("text_title_delete_vault")
        contentWidth: 420
        onClosed: form.cancelDelete()

        contentItem: DialogContent {
            implicitWidth: confirmation.contentWidth
            spacing: 12
            Text {
                width: parent.width
                text: Tr.t("info_text_delete_vault_warning").replace("%name", form.name.trim())
                wrapMode: Text.Wrap
                color: AppTheme.bodyText
                font.pointSize: AppTheme.bodyPointSize
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            BusyIndicator {
                visible: form.busy
                running: form.busy
                anchors.horizontalCenter: parent.horizontalCenter
            }
            ErrorLine {
                objectName: "deleteVaultMessage"
                text: form.message
            }
        }
        footer: Row {
            layoutDirection: Qt.RightToLeft
            spacing: 8
            padding: confirmation.rightPadding
            topPadding: 0
            Button {
                objectName: "deleteVaultConfirm"
                text: Tr.t("button_text_delete")
                fill: AppTheme.errorAccent
                label: AppTheme.onAccent
                enabled: !form.busy
                onClicked: form._deleteVault()
            }
            Button {
                objectName: "deleteVaultCancel"
                flat: true
                text: Tr.t("button_text_cancel")
                enabled: !form.busy
                onClicked: form.cancelDelete()
            }
        }
    }
}
