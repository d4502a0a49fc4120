import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tessaly

// One vault of the list: its icon above its name, faint lock and sync marks at the top right,
// raised and highlighted under the pointer. A tap anywhere opens the vault.
Item {
    id: card
    property string title
    property string iconName
    property bool locked
    property bool synced
    signal tapped()

    width: 380
    height: 250
    Accessible.role: Accessible.Button
    Accessible.name: title
    Accessible.onPressAction: card.tapped()

    // The raised look: a soft shadow of a few widening translucent layers under the surface,
    // lifted a little further while the pointer is over the card.
    Repeater {
        model: 4
        Rectangle {
            required property int index
            readonly property real lift: area.containsMouse ? 2 : 1
            x: -index * lift
            y: (index + 1) * lift
            width: card.width + 2 * index * lift
            height: card.height + index * lift
            radius: surface.radius + index * lift
            color: AppTheme.customCard ? AppTheme.cardShadow : "black"
            opacity: AppTheme.customCard ? 0.8 - index * 0.2 : 0.10 - index * 0.02
        }
    }

    Rectangle {
        id: surface
        anchors.fill: parent
        radius: 12
        color: AppTheme.customCard ? AppTheme.cardColor : Material.color(Material.Grey, Material.Shade800)
    }

    Rectangle {
        objectName: "vaultCardHover"
        anchors.fill: parent
        radius: surface.radius
        color: AppTheme.dark ? Qt.rgba(1, 1, 1, 0.08) : Qt.rgba(0, 0, 0, 0.06)
        visible: area.containsMouse
    }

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
        Label {
            objectName: "vaultCardTitle"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: card.title
            elide: Text.ElideRight
            font.pointSize: AppTheme.bodyPointSize
            color: AppTheme.bodyText
        }
    }

    Column {
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.margins: 10
        spacing: 4
        MaterialIcon {
            objectName: "vaultCardLocked"
            visible: card.locked
            name: "lock"
            size: 18
            opacity: 0.45
            color: AppTheme.bodyText
        }
        MaterialIcon {
            objectName: "vaultCardSynced"
            visible: card.synced
            name: "cloud_sync"
            size: 18
            opacity: 0.45
            color: AppTheme.bodyText
        }
    }

    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: card.tapped()
    }
}
