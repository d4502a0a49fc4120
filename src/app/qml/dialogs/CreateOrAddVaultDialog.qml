import QtQuick
import TessalyStyle
import QtQuick.Templates as T
import Tessaly

// The add button's chooser: two cards, creating a vault or joining a shared one. No title, no
// buttons, no surface of its own; it closes before the chosen dialog opens.
Popup {
    id: chooser
    objectName: "createOrAddVaultDialog"

    signal createChosen()
    signal joinChosen()

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    modal: true
    padding: 0
    background: null
    onOpened: createCard.forceActiveFocus()
    onClosed: destroy()

    component OptionCard: T.AbstractButton {
        id: card
        property string iconName
        width: 400
        height: 270
        focusPolicy: Qt.StrongFocus
        Accessible.role: Accessible.Button
        Accessible.name: text
        Accessible.onPressAction: card.clicked()
        Keys.onReturnPressed: card.clicked()
        Keys.onEnterPressed: card.clicked()

        HoverHandler {
            cursorShape: Qt.PointingHandCursor
        }
        background: CardSurface {
            radius: 16
            hovered: card.hovered
            pressed: card.down
            focusFrame: card.visualFocus
            fadeMs: 200
        }
        contentItem: Item {
            Column {
                anchors.centerIn: parent
                spacing: 12
                MaterialIcon {
                    anchors.horizontalCenter: parent.horizontalCenter
                    name: card.iconName
                    size: 46
                    color: AppTheme.secondary
                }
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: card.text
                    font.pointSize: AppTheme.titlePointSize
                    color: AppTheme.titleText
                    Accessible.ignored: true
                }
            }
        }
    }

    contentItem: Row {
        spacing: 50
        OptionCard {
            id: createCard
            objectName: "createVaultOption"
            iconName: "add"
            text: Tr.t("text_create_vault")
            onClicked: { chooser.close(); chooser.createChosen() }
        }
        OptionCard {
            objectName: "joinVaultOption"
            iconName: "link"
            text: Tr.t("text_join_vault")
            onClicked: { chooser.close(); chooser.joinChosen() }
        }
    }
}
