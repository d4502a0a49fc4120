import QtQuick
import TessalyStyle
import Tessaly

// "/vault": the header with the vault's title and actions, the entries with their search,
// and the entry editor's panels at the side.
SignedInPage {
    id: page
    objectName: "VaultDetailView"

    // Route parameters.
    property string vaultUUID
    property string sharedVault

    Accessible.name: view.title

    ViewVaultDetail {
        id: view
        objectName: "viewVaultDetail"
        vaultUUID: page.vaultUUID
        sharedVault: page.sharedVault
    }
    readonly property EntryEditor editor: view.editor

    Component.onCompleted: view.start()

    Shortcut {
        sequence: StandardKey.Find
        onActivated: searchField.forceActiveFocus(Qt.ShortcutFocusReason)
    }
    Shortcut {
        sequence: StandardKey.New
        onActivated: view.openAddForm()
    }
    // Copying the current row's user name or password, unless a text field has the keys (there
    // Ctrl+C keeps its usual meaning).
    readonly property bool typing: Window.activeFocusItem instanceof TextInput
                                   || Window.activeFocusItem instanceof TextEdit
    Shortcut {
        sequence: "Ctrl+B"
        enabled: !page.typing && entryList.currentIndex >= 0
        onActivated: view.copyUsername(entryList.currentIndex)
    }
    Shortcut {
        sequences: [StandardKey.Copy]
        enabled: !page.typing && entryList.currentIndex >= 0
        onActivated: view.copyPassword(entryList.currentIndex)
    }
    Shortcut {
        sequence: "Esc"
        enabled: page.editor.addFormVisible || page.editor.editFormVisible
        onActivated: page.editor.editFormVisible ? page.editor.closeEditForm() : page.editor.toggleAddEntryForm(false)
    }

    // The header's dialogs, each given this screen (and through it the vault).
    Component {
        id: shareDialog
        VaultShareSettingsDialog {}
    }
    Component {
        id: settingsDialog
        VaultSettingsDialog {}
    }
    Component {
        id: infoDialog
        VaultInfoDialog {}
    }
    // Opens a dialog that a restart (sign-out, session expiry) closes.
    function openDialog(component) {
        const dialog = component.createObject(page, { detail: view })
        page.Window.window.registerDialog(dialog)
        dialog.open()
    }

    component HeaderButton: ToolButton {
        icon.color: AppTheme.foreground
        ToolTip.visible: hovered
        ToolTip.text: text
    }

    Item {
        anchors.fill: parent
        visible: view.found

        Rectangle {
            id: header
            objectName: "vaultHeader"
            width: parent.width
            height: 60
            color: AppTheme.card

            Row {
                anchors.left: parent.left
                anchors.leftMargin: 10
                anchors.verticalCenter: parent.verticalCenter
                spacing: 10
                HeaderButton {
                    objectName: "backButton"
                    icon.name: "arrow_back"
                    text: Tr.t("tooltip_back")
                    onClicked: view.back()
                }
                Heading {
                    objectName: "vaultTitle"
                    anchors.verticalCenter: parent.verticalCenter
                    text: view.title
                }
            }

            Row {
                anchors.right: parent.right
                anchors.rightMargin: 10
                anchors.verticalCenter: parent.verticalCenter
                spacing: 4
                HeaderButton {
                    objectName: "shareButton"
                    visible: view.isVaultOwner
                    icon.name: "share"
                    text: Tr.t("tooltip_share_vault")
                    onClicked: page.openDialog(shareDialog)
                }
                // Owners only: a member has no vault settings of their own to change (the
                // service offers none), and a button without an action only misleads.
                HeaderButton {
                    objectName: "settingsButton"
                    visible: view.isVaultOwner
                    icon.name: "settings"
                    text: Tr.t("tooltip_vault_settings")
                    onClicked: page.openDialog(settingsDialog)
                }
                HeaderButton {
                    objectName: "infoButton"
                    icon.name: "info_outline"
                    text: Tr.t("tooltip_vault_info")
                    onClicked: page.openDialog(infoDialog)
                }
            }
        }

        Row {
            anchors.top: header.bottom
            anchors.bottom: parent.bottom
            width: parent.width

            Item {
                id: entriesPanel
                width: parent.width - (page.editor.addFormVisible || page.editor.editFormVisible ? 550 : 0)
                height: parent.height

                TextField {
                    id: searchField
                    objectName: "entrySearchField"
                    x: 20
                    y: 20
                    width: parent.width - 40
                    placeholderText: Tr.t("input_search_vault_entry")
                    iconName: "search"
                    onTextChanged: view.searchText = text
                    Keys.onDownPressed: { entryList.forceActiveFocus(); entryList.currentIndex = 0 }
                }

                ListView {
                    id: entryList
                    objectName: "entryList"
                    anchors.top: searchField.bottom
                    anchors.topMargin: 10
                    anchors.bottom: addEntryButton.top
                    anchors.bottomMargin: 10
                    x: 20
                    width: parent.width - 40
                    clip: true
                    model: view.entries
                    activeFocusOnTab: true
                    keyNavigationEnabled: true
                    reuseItems: true
                    boundsBehavior: Flickable.StopAtBounds
                    ScrollBar.vertical: ScrollBar {}
                    Accessible.role: Accessible.List
                    Accessible.name: Tr.t("input_search_vault_entry")

                    Keys.onReturnPressed: view.showEntry(currentIndex)
                    Keys.onEnterPressed: view.showEntry(currentIndex)

                    delegate: ItemDelegate {
                        id: row
                        required property int index
                        required property string entryId
                        required property string name
                        required property string subtitle
                        objectName: "entryRow_" + index
                        width: ListView.view.width
                        highlighted: ListView.isCurrentItem
                        focusPolicy: Qt.NoFocus
                        Accessible.name: name + ", " + subtitle
                        // The clicked row becomes the current one: Ctrl+B and Ctrl+C copy from
                        // the current row, which must be the entry the person opened.
                        onClicked: {
                            ListView.view.currentIndex = index
                            view.showEntry(index)
                        }
                        onHoveredChanged: {
                            if (hovered)
                                view.hoveredEntryId = entryId
                            else if (view.hoveredEntryId === entryId)
                                view.hoveredEntryId = ""
                        }

                        contentItem: Item {
                            implicitHeight: 52
                            Column {
                                anchors.left: parent.left
                                anchors.right: copyButton.left
                                anchors.verticalCenter: parent.verticalCenter
                                Label {
                                    width: parent.width
                                    text: row.name
                                    elide: Text.ElideRight
                                    color: AppTheme.titleText
                                }
                                Label {
                                    width: parent.width
                                    text: row.subtitle
                                    elide: Text.ElideRight
                                    color: AppTheme.secondaryText
                                }
                            }
                            ToolButton {
                                id: copyButton
                                objectName: "entryCopy_" + row.index
                                anchors.right: parent.right
                                anchors.verticalCenter: parent.verticalCenter
                                text: Tr.t("tooltip_copy_to_new") + ": " + row.name
                                icon.name: "content_copy"
                                opacity: view.hoveredEntryId === row.entryId ? 1 : 0
                                Behavior on opacity { NumberAnimation { duration: 125 } }
                                onClicked: view.copyToNew(row.index)
                            }
                        }
                        Rectangle {
                            width: parent.width
                            height: 1
                            anchors.bottom: parent.bottom
                            color: AppTheme.divider
                        }
                    }
                }

                Button {
                    id: addEntryButton
                    objectName: "addEntryButton"
                    x: 20
                    anchors.bottom: parent.bottom
                    anchors.bottomMargin: 20
                    icon.name: "add"
                    text: Tr.t("button_text_vault_add_entry")
                    onClicked: view.openAddForm()
                }
            }

            // The panels exist only while they are shown: opening a vault builds the list
            // alone, and a closed panel keeps no entry's texts.
            Loader {
                active: page.editor.addFormVisible
                height: parent.height
                sourceComponent: EntryPanel {
                    objectName: "addPanel"
                    editor: page.editor
                }
            }
            Loader {
                active: page.editor.editFormVisible
                height: parent.height
                sourceComponent: EntryPanel {
                    objectName: "editPanel"
                    editor: page.editor
                    editing: true
                }
            }
        }
    }
}
