import QtQuick
import TessalyStyle
import Tessaly

// The vault list: a search row with the add button, then the own vaults and the vaults shared
// with the person as wrapping rows of cards. Tab walks search, add and the cards in reading
// order; a card opens with Enter or Space as with a click.
SignedInPage {
    id: page
    objectName: "VaultsView"
    title: Tr.t("text_title_vaults")

    ViewVaults {
        id: view
        objectName: "viewVaults"
        searchText: searchField.text
    }

    // A locked vault is entered only through its access password dialog.
    Component {
        id: accessPasswordDialog
        VaultAccessPasswordDialog {}
    }
    // The add button's chooser, and the create and join dialogs it leads to.
    Component {
        id: addChooser
        CreateOrAddVaultDialog {
            onCreateChosen: page.openDialog(createDialog, {})
            onJoinChosen: page.openDialog(joinDialog, {})
        }
    }
    Component {
        id: createDialog
        CreateVaultDialog {}
    }
    Component {
        id: joinDialog
        JoinVaultDialog {}
    }

    // Opens a dialog that a restart (sign-out, session expiry) closes.
    function openDialog(component, properties) {
        const dialog = component.createObject(page, properties)
        page.Window.window.registerDialog(dialog)
        dialog.open()
    }

    Connections {
        target: view
        function onAccessPasswordRequested(section, row) {
            page.openDialog(accessPasswordDialog, { vaults: view, section: section, row: row })
        }
        function onAddRequested() {
            page.openDialog(addChooser, {})
        }
    }

    // Scrolls just far enough to show the whole of `item`, a card that took the focus.
    function reveal(item) {
        const top = item.mapToItem(content, 0, 0).y + content.y
        const bottom = top + item.height
        if (top < scroller.contentY)
            scroller.contentY = Math.max(0, top - 10)
        else if (bottom > scroller.contentY + scroller.height)
            scroller.contentY = Math.min(scroller.contentHeight - scroller.height, bottom + 10 - scroller.height)
    }

    component SectionHeading: Heading {
        topPadding: 10
    }

    component CardSection: Flow {
        id: flow
        property var cards
        property int section
        width: parent.width
        spacing: 10
        Repeater {
            model: flow.cards
            VaultCard {
                objectName: "vaultCard_" + flow.section + "_" + index
                title: model.title
                iconName: model.iconName
                locked: model.locked
                synced: model.synced
                onClicked: view.openVault(flow.section, index)
                onActiveFocusChanged: if (activeFocus) page.reveal(this)
            }
        }
    }

    Flickable {
        id: scroller
        objectName: "vaultsScroller"
        anchors.fill: parent
        contentWidth: width
        contentHeight: content.height + 40
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        Column {
            id: content
            x: 20
            y: 20
            width: scroller.width - 40
            spacing: 10

            Item {
                width: parent.width
                height: Math.max(searchField.implicitHeight, addButton.implicitHeight)

                TextField {
                    id: searchField
                    objectName: "searchField"
                    anchors.left: parent.left
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - 170
                    placeholderText: Tr.t("input_search_vaults")
                    iconName: "search"
                }

                Button {
                    id: addButton
                    objectName: "addVaultButton"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    text: Tr.t("button_text_add")
                    icon.name: "add"
                    onClicked: view.addVault()
                }
            }

            SectionHeading {
                objectName: "ownVaultsHeading"
                text: Tr.t("text_title_your_vaults")
            }
            CardSection {
                objectName: "ownVaultsFlow"
                cards: view.ownVaults
                section: ViewVaults.Own
            }

            SectionHeading {
                objectName: "sharedVaultsHeading"
                text: Tr.t("text_title_vaults_shared_with_you")
            }
            CardSection {
                objectName: "sharedVaultsFlow"
                cards: view.sharedVaults
                section: ViewVaults.Shared
            }
        }
    }
}
