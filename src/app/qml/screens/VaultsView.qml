import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tessaly

// The vault list: a search row with the add button, then the own vaults and the vaults shared
// with the person as wrapping rows of cards.
SignedInPage {
    id: page
    objectName: "VaultsView"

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
    Connections {
        target: view
        function onAccessPasswordRequested(section, row) {
            const dialog = accessPasswordDialog.createObject(page, { vaults: view, section: section, row: row })
            page.Window.window.registerDialog(dialog)
            dialog.open()
        }
    }

    component SectionHeading: Label {
        font.pointSize: AppTheme.titlePointSize
        font.bold: true
        color: AppTheme.titleText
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
                onTapped: view.openVault(flow.section, index)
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
                    leftPadding: 44
                    placeholderText: Tr.t("input_search_vaults")
                    Accessible.name: Tr.t("input_search_vaults")
                    selectByMouse: true
                    MaterialIcon {
                        anchors.left: parent.left
                        anchors.leftMargin: 12
                        anchors.verticalCenter: parent.verticalCenter
                        name: "search"
                    }
                }

                RaisedButton {
                    id: addButton
                    objectName: "addVaultButton"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    text: Tr.t("button_text_add")
                    iconName: "add"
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
