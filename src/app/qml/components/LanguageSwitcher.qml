import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tessaly

// The corner language chooser: a globe that opens one entry per language; the current one is
// disabled.
ToolButton {
    id: button
    objectName: "languageSwitcher"
    x: 16
    y: 16
    width: 48
    height: 48
    Accessible.name: Tr.t("tooltip_change_language")
    ToolTip.visible: hovered
    ToolTip.text: Tr.t("tooltip_change_language")
    contentItem: MaterialIcon {
        name: "language"
        color: "white"
    }
    // The menu is made the first time it opens: most starts never open it.
    property Menu menu: null
    onClicked: {
        if (!menu)
            menu = menuComponent.createObject(button)
        menu.open()
    }

    Component {
        id: menuComponent
        Menu {
            id: languageMenu
            objectName: "languageMenu"
            y: button.height
            Repeater {
                model: Localization.languages
                MenuItem {
                    objectName: "languageEntry_" + modelData.languageCode
                    height: 48
                    text: modelData.languageName
                    enabled: modelData.enabled
                    // Closed first: the switch makes the entries anew, this one included, and
                    // the menu would stay open over the translated screen.
                    onTriggered: {
                        const chosen = index
                        languageMenu.close()
                        Localization.chooseLanguage(chosen)
                    }
                }
            }
        }
    }
}
