import QtQuick
import QtQuick.Templates as T
import Tessaly

// One vault of the list: its icon above its name, faint lock and sync marks at the top right,
// raised and highlighted under the pointer, framed while it has the keyboard focus. A click,
// Enter, Space or the press action of assistive technology opens the vault.
T.AbstractButton {
    id: card
    property string title
    property string iconName
    property bool locked
    property bool synced

    width: 380
    height: 250
    focusPolicy: Qt.StrongFocus
    text: title
    Accessible.role: Accessible.Button
    Accessible.name: title
    Accessible.description: [locked ? lockMark.Accessible.name : "", synced ? syncMark.Accessible.name : ""]
                            .filter(function (part) { return part !== "" }).join(", ")
    Accessible.onPressAction: card.clicked()
    Keys.onReturnPressed: card.clicked()
    Keys.onEnterPressed: card.clicked()

    HoverHandler {
        cursorShape: Qt.PointingHandCursor
    }

    background: CardSurface {
        hovered: card.hovered
        pressed: card.down
        focusFrame: card.visualFocus
    }

    contentItem: Item {
        Column {
            anchors.centerIn: parent
            width: parent.width - 40
            spacing: 8
            MaterialIcon {
                objectName: "vaultCardIcon"
                anchors.horizontalCenter: parent.horizontalCenter
                name: card.iconName
                size: 36
                color: AppTheme.bodyText
            }
            Text {
                objectName: "vaultCardTitle"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: card.title
                elide: Text.ElideRight
                font.pointSize: AppTheme.bodyPointSize
                color: AppTheme.bodyText
                Accessible.ignored: true
            }
        }

        Column {
            anchors.top: parent.top
            anchors.right: parent.right
            anchors.margins: 10
            spacing: 4
            MaterialIcon {
                id: lockMark
                objectName: "vaultCardLocked"
                visible: card.locked
                name: "lock"
                size: 18
                opacity: 0.45
                color: AppTheme.bodyText
                Accessible.ignored: false
                Accessible.role: Accessible.Graphic
                Accessible.name: Tr.t("text_vault_locked")
            }
            MaterialIcon {
                id: syncMark
                objectName: "vaultCardSynced"
                visible: card.synced
                name: "cloud_sync"
                size: 18
                opacity: 0.45
                color: AppTheme.bodyText
                Accessible.ignored: false
                Accessible.role: Accessible.Graphic
                Accessible.name: Tr.t("text_vault_shared")
            }
        }
    }
}
