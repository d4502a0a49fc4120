import QtQuick
import QtQuick.Templates as T
import Tessaly

// The ten vault icons as a wrapping row of tiles under a label; the tile of `selectedIcon` is
// marked, and a tap chooses another. An icon outside the set marks none.
Column {
    id: chooser

    property int selectedIcon: -1
    property var glyphs: []
    signal chosen(int icon)

    // In the order of the tiles; read out by assistive technology.
    readonly property var labels: [Tr.t("text_vault_icon_lock_outline"), Tr.t("text_vault_icon_lock_open"),
        Tr.t("text_vault_icon_lock_clock"), Tr.t("text_vault_icon_work_outline"),
        Tr.t("text_vault_icon_favorite_border"), Tr.t("text_vault_icon_school_outlined"),
        Tr.t("text_vault_icon_shopping_cart_outlined"), Tr.t("text_vault_icon_star_border"),
        Tr.t("text_vault_icon_wifi_lock"), Tr.t("text_vault_icon_vpn_key")]

    spacing: 8

    Text {
        text: Tr.t("text_choose_symbol")
        font.pixelSize: AppTheme.smallTextSize + 2
        color: AppTheme.mediumLabel
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Flow {
        width: chooser.width
        spacing: 10

        Repeater {
            model: chooser.glyphs
            T.AbstractButton {
                id: tile
                required property int index
                required property string modelData
                readonly property bool selected: chooser.selectedIcon === index
                objectName: "iconTile_" + index
                width: 24 + 2 * 10 + 4
                height: width
                focusPolicy: Qt.StrongFocus
                text: chooser.labels[index]
                Accessible.role: Accessible.Button
                Accessible.name: text
                Accessible.checkable: true
                Accessible.checked: selected
                Accessible.onPressAction: chooser.chosen(index)
                Keys.onReturnPressed: chooser.chosen(index)
                Keys.onEnterPressed: chooser.chosen(index)
                onClicked: chooser.chosen(index)

                background: Rectangle {
                    radius: 10
                    border.width: 2
                    border.color: tile.selected ? AppTheme.primary : AppTheme.mediumLabel
                    color: tile.selected ? Qt.rgba(AppTheme.primary.r, AppTheme.primary.g, AppTheme.primary.b, 0.1)
                                         : tile.hovered ? AppTheme.ripple : "transparent"
                    Rectangle {
                        anchors.fill: parent
                        anchors.margins: -3
                        radius: 13
                        color: "transparent"
                        border.width: 2
                        border.color: AppTheme.focusRing
                        visible: tile.visualFocus
                    }
                }
                contentItem: MaterialIcon {
                    name: tile.modelData
                    size: 24
                    color: tile.selected ? AppTheme.primary : AppTheme.foreground
                }
            }
        }
    }
}
