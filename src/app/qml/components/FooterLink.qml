import QtQuick
import Tessaly

// A small text link in the corners of the sign-in screens, on their dark background:
// underlined under the pointer and with the keyboard focus, opened by a click, by Enter or
// Space and by the press action of assistive technology. An item of its own rather than a
// button control, which would set its accessible role back to "button".
Item {
    id: link
    property alias text: label.text
    property color color: AppTheme.backdropText
    readonly property bool hovered: area.containsMouse
    signal clicked()

    implicitWidth: label.implicitWidth + 4
    implicitHeight: label.implicitHeight + 2
    activeFocusOnTab: true
    Accessible.role: Accessible.Link
    Accessible.name: text
    Accessible.focusable: true
    Accessible.focused: activeFocus
    Accessible.onPressAction: link.clicked()
    Keys.onSpacePressed: link.clicked()
    Keys.onReturnPressed: link.clicked()
    Keys.onEnterPressed: link.clicked()

    Text {
        id: label
        x: 2
        y: 1
        font.pixelSize: AppTheme.smallTextSize
        font.underline: link.hovered || link.activeFocus
        color: link.color
        Accessible.ignored: true
    }

    Rectangle {
        anchors.fill: parent
        radius: 2
        color: "transparent"
        border.width: 1
        border.color: link.color
        visible: link.activeFocus
    }

    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: link.clicked()
    }
}
