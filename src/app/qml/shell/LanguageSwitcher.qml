import QtQuick
import TessalyStyle
import Tessaly

// The corner language chooser: a globe that opens the language menu.
ToolButton {
    id: button
    objectName: "languageSwitcher"
    x: 16
    y: 16
    text: Tr.t("tooltip_change_language")
    icon.name: "language"
    icon.color: AppTheme.backdropText
    ToolTip.visible: hovered
    ToolTip.text: text

    // The menu is made the first time it opens: most starts never open it.
    property QtObject menu: null
    onClicked: {
        if (!menu)
            menu = Qt.createComponent("LanguageMenu.qml").createObject(button, { y: button.height })
        menu.open()
    }
}
