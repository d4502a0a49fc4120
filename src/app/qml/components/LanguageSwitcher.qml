import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tessaly

// The corner language chooser: a globe that opens the language menu.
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
    property QtObject menu: null
    onClicked: {
        if (!menu)
            menu = Qt.createComponent("LanguageMenu.qml").createObject(button, { y: button.height })
        menu.open()
    }
}
