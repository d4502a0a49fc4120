import QtQuick
import TessalyStyle
import QtQuick.Templates as T
import Tessaly

// The identifier and the dates of the vault, read-only, each with a copy button; a shared
// vault shows its share id and its join date too.
Dialog {
    id: dialog
    objectName: "vaultInfoDialog"

    required property ViewVaultDetail detail

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    modal: true
    title: info.isSharedVault ? Tr.t("text_title_shared_vault_info") : Tr.t("text_title_vault_info")

    VaultInfoController {
        id: info
        objectName: "vaultInfoController"
    }

    Component.onCompleted: info.openFor(detail)
    onClosed: { info.dialogClosed(); destroy() }

    component InfoField: ReadOnlyField {
        id: field
        property int which
        width: parent.width
        ToolButton {
            objectName: field.objectName + "Copy"
            icon.name: "content_copy"
            text: Tr.t("tooltip_copy") + ": " + field.placeholderText
            ToolTip.visible: hovered
            ToolTip.text: Tr.t("tooltip_copy")
            onClicked: info.copy(field.which)
        }
    }

    contentItem: DialogContent {

        InfoField {
            objectName: "vaultInfoIdentifier"
            iconName: "badge"
            placeholderText: info.isSharedVault ? Tr.t("input_placeholder_shared_vault_uuid")
                                                : Tr.t("input_placeholder_vault_uuid")
            text: info.identifier
            which: VaultInfoController.Identifier
        }
        InfoField {
            objectName: "vaultInfoCreated"
            iconName: "calendar_today"
            placeholderText: Tr.t("input_placeholder_vault_createdAt")
            text: info.createdText
            which: VaultInfoController.Created
        }
        InfoField {
            objectName: "vaultInfoJoined"
            visible: info.isSharedVault
            iconName: "calendar_today"
            placeholderText: Tr.t("input_placeholder_vault_joinedAt")
            text: info.joinedText
            which: VaultInfoController.Joined
        }
    }

    footer: Row {
        layoutDirection: Qt.RightToLeft
        // In line with the content above it.
        padding: dialog.rightPadding
        topPadding: 0
        Button {
            objectName: "vaultInfoClose"
            text: Tr.t("button_text_close")
            onClicked: dialog.close()
        }
    }
}
