import QtQuick
import QtQuick.Templates as T
import Tessaly

// The corner language chooser: a globe that opens the language menu. On the template, like
// the rest of the sign-in screens, so the controls style is not loaded before the first frame.
T.ToolButton {
    id: button
    objectName: "languageSwitcher"
    x: 16
    y: 16
    width: 48
    height: 48
    padding: 6
    Accessible.name: Tr.t("tooltip_change_language")
    contentItem: MaterialIcon {
        name: "language"
        color: "white"
    }
    // The style's round shade while hovered, pressed or focused.
    background: Rectangle {
        radius: width / 2
        visible: button.down || button.hovered || button.visualFocus
        color: Qt.rgba(1, 1, 1, button.down ? 0.25 : 0.12)
    }

    // The tool tip exists only while the pointer is over the button.
    Loader {
        active: button.hovered
        sourceComponent: T.ToolTip {
            id: tip
            objectName: "languageTip"
            parent: button
            text: Tr.t("tooltip_change_language")
            x: (button.width - width) / 2
            y: button.height + 4
            margins: 12
            padding: 8
            horizontalPadding: 16
            implicitWidth: contentItem.implicitWidth + leftPadding + rightPadding
            implicitHeight: Math.max(32, contentItem.implicitHeight + topPadding + bottomPadding)
            contentItem: Text {
                text: tip.text
                font.pixelSize: 14
                color: "white"
                verticalAlignment: Text.AlignVCenter
            }
            background: Rectangle {
                radius: 2
                color: "#616161"
                opacity: 0.9
            }
            Component.onCompleted: visible = true
        }
    }

    // The menu is made the first time it opens: most starts never open it.
    property QtObject menu: null
    onClicked: {
        if (!menu)
            menu = Qt.createComponent("LanguageMenu.qml").createObject(button, { y: button.height })
        menu.open()
    }
}
