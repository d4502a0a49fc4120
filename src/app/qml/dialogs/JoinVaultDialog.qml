import QtQuick
import TessalyStyle
import QtQuick.Templates as T
import Tessaly

// Joining a shared vault: the join code first; once the service knows it, the single-use
// share password, an own access password where the vault asks for one, and an icon. The
// phases, the requests and where each refusal shows live in JoinVaultController.
Dialog {
    id: dialog
    objectName: "joinVaultDialog"

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    modal: true
    title: Tr.t("text_title_join_vault")

    JoinVaultController {
        id: form
        objectName: "joinVaultController"
        code: codeField.text
        singleUsePassword: singleUseField.text
        ownPassword: ownPasswordField.text
        onCloseRequested: dialog.close()
        onCodeVerifiedChanged: if (codeVerified) singleUseField.forceActiveFocus()
    }

    onOpened: codeField.forceActiveFocus()
    onClosed: { form.dialogClosed(); destroy() }

    contentItem: DialogContent {

        TextField {
            id: codeField
            objectName: "joinVaultCode"
            width: parent.width
            placeholderText: Tr.t("input_placeholder_vault_join_code")
            errorText: form.codeError
            // Once the service knows the code it stays as it is: a new code means a new dialog.
            readOnly: form.codeVerified
            activeFocusOnPress: !form.codeVerified
            activeFocusOnTab: !form.codeVerified
            rightPadding: form.codeVerified ? 48 : 16
            onAccepted: form._joinVault()

            MaterialIcon {
                objectName: "joinVaultCodeVerified"
                visible: form.codeVerified
                x: codeField.width - width - 14
                y: (codeField.height - codeField.bottomInset - height) / 2
                name: "check_circle"
                color: AppTheme.successAccent
            }
        }

        TextField {
            id: singleUseField
            objectName: "joinVaultSingleUsePassword"
            visible: form.codeVerified
            width: parent.width
            placeholderText: Tr.t("input_placeholder_vault_single_use_password")
            errorText: form.singleUsePasswordError
            onAccepted: form._joinVault()
        }

        Column {
            visible: form.codeVerified && form.ownPasswordRequired
            width: parent.width
            spacing: 6
            TextField {
                id: ownPasswordField
                objectName: "joinVaultOwnPassword"
                width: parent.width
                password: true
                placeholderText: Tr.t("input_placeholder_vault_password")
                errorText: form.ownPasswordError
                onRevealToggled: revealed = !revealed
                onAccepted: form._joinVault()
            }
            Row {
                objectName: "joinVaultPasswordRequired"
                width: parent.width
                spacing: 5
                MaterialIcon {
                    id: warningSign
                    name: "error_outline"
                    size: 18
                    color: AppTheme.errorAccent
                }
                Text {
                    width: parent.width - warningSign.width - parent.spacing
                    text: Tr.t("info_text_join_vault_password_required")
                    wrapMode: Text.Wrap
                    color: AppTheme.errorAccent
                    font.pixelSize: AppTheme.smallTextSize
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }

        IconChooser {
            objectName: "joinVaultIcons"
            visible: form.codeVerified
            width: parent.width
            glyphs: form.iconGlyphs
            selectedIcon: form.selectedIcon
            onChosen: function (icon) { form.selectedIcon = icon }
        }

        BusyIndicator {
            objectName: "joinVaultBusy"
            visible: form.busy
            running: form.busy
            anchors.horizontalCenter: parent.horizontalCenter
        }

        ErrorLine {
            objectName: "joinVaultMessage"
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
            objectName: "joinVaultJoin"
            text: Tr.t("button_text_join")
            enabled: !form.busy
            onClicked: form._joinVault()
        }
        Button {
            objectName: "joinVaultCancel"
            flat: true
            text: Tr.t("button_text_cancel")
            onClicked: dialog.close()
        }
    }
}
