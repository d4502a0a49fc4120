import QtQuick
import TessalyStyle
import QtQuick.Templates as T
import Tessaly

// Sharing one own vault: the switch, and while the vault is shared the join code and the
// single-use share password with the countdown to its expiry. The requests, the answers and
// the countdown live in VaultShareSettingsController.
Dialog {
    id: dialog
    objectName: "vaultShareSettingsDialog"

    required property ViewVaultDetail detail

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    modal: true
    title: Tr.t("text_title_share_vault_settings")

    VaultShareSettingsController {
        id: share
        objectName: "vaultShareSettingsController"
    }

    Component.onCompleted: share.openFor(detail)
    onClosed: { share.dialogClosed(); destroy() }

    component FieldButton: ToolButton {
        ToolTip.visible: hovered
        ToolTip.text: text
    }

    contentItem: Item {
        implicitWidth: share.contentWidth(Window.width)
        implicitHeight: share.loading ? loadingIndicator.implicitHeight : content.implicitHeight

        BusyIndicator {
            id: loadingIndicator
            objectName: "vaultShareLoading"
            anchors.centerIn: parent
            visible: share.loading
            running: share.loading
        }

        Column {
            id: content
            width: parent.width
            visible: !share.loading
            spacing: 0

            Switch {
                id: shareSwitch
                objectName: "vaultShareSwitch"
                leftPadding: 0
                spacing: 10
                text: Tr.t("switch_text_share_vault")
                font.pointSize: AppTheme.bodyPointSize
                checked: share.shareFlag
                // The switch shows what the service last said; a change is only a request.
                onToggled: {
                    const wanted = checked
                    checked = Qt.binding(function () { return share.shareFlag })
                    share._toggleVaultShare(wanted)
                }
            }

            Column {
                objectName: "vaultShareBlock"
                visible: share.shareKnown && share.shareFlag
                width: parent.width
                padding: 10
                spacing: 0

                Rectangle {
                    width: parent.width - 20
                    height: 1
                    color: AppTheme.divider
                }
                Text {
                    width: parent.width - 20
                    topPadding: 10
                    horizontalAlignment: Text.AlignHCenter
                    text: Tr.t("text_title_share_vault_settings_share_with_others")
                    font.pointSize: AppTheme.bodyPointSize + 2
                    font.bold: true
                    color: AppTheme.titleText
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                Item { width: 1; height: 10 }
                ReadOnlyField {
                    objectName: "vaultShareCode"
                    width: parent.width - 20
                    placeholderText: Tr.t("input_placeholder_vault_share_settings_vault_share_code")
                    text: share.codeText
                    FieldButton {
                        objectName: "vaultShareCodeCopy"
                        icon.name: "content_copy"
                        text: Tr.t("tooltip_copy")
                        onClicked: share.copyCode()
                    }
                }
                Item { width: 1; height: 20 }
                BusyIndicator {
                    objectName: "vaultShareRegenerating"
                    visible: share.regenerating
                    running: share.regenerating
                    width: 30
                    height: 30
                    x: (parent.width - 20 - width) / 2
                }
                ReadOnlyField {
                    id: passwordField
                    objectName: "vaultSharePassword"
                    visible: !share.regenerating
                    width: parent.width - 20
                    placeholderText: Tr.t("input_placeholder_vault_share_settings_vault_share_password")
                    text: share.sharePasswordText
                    // A tap on the field copies it, as its copy button does.
                    onTapped: share.copySharePassword()
                    FieldButton {
                        objectName: "vaultSharePasswordRefresh"
                        icon.name: "refresh"
                        text: Tr.t("tooltip_new_share_password")
                        onClicked: share._regenerateVaultSharePassword()
                    }
                    FieldButton {
                        objectName: "vaultSharePasswordDelete"
                        icon.name: "delete"
                        text: Tr.t("tooltip_delete_share_password")
                        onClicked: share._deleteShareCodePassword()
                    }
                    FieldButton {
                        objectName: "vaultSharePasswordCopy"
                        icon.name: "content_copy"
                        text: Tr.t("tooltip_copy")
                        onClicked: share.copySharePassword()
                    }
                }
                Text {
                    width: parent.width - 20
                    topPadding: 10
                    text: Tr.t("info_text_vault_share_settings_vault_share_password")
                    wrapMode: Text.Wrap
                    color: AppTheme.errorAccent
                    font.pixelSize: AppTheme.smallTextSize
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Text {
                    objectName: "vaultShareCountdown"
                    visible: share.countdownVisible
                    width: parent.width - 20
                    topPadding: 10
                    text: Tr.t("info_text_code_expires_in").replace(/%time/g, share.countdownText)
                    color: AppTheme.errorAccent
                    font.pixelSize: AppTheme.smallTextSize
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }

            ErrorLine {
                objectName: "vaultShareMessage"
                leftPadding: 5
                topPadding: 8
                text: share.message
            }
        }
    }

    footer: Row {
        layoutDirection: Qt.RightToLeft
        // In line with the content above it.
        padding: dialog.rightPadding
        topPadding: 0
        Button {
            objectName: "vaultShareClose"
            text: Tr.t("button_text_close")
            onClicked: dialog.close()
        }
    }
}
