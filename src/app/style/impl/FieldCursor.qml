import QtQuick
import Tessaly

// The text cursor of the fields: a bar in the theme's colour that blinks at the system's rate
// and stays lit while the caret moves.
Rectangle {
    id: cursor
    width: 2
    color: AppTheme.primary
    visible: parent.activeFocus && !parent.readOnly && parent.selectionStart === parent.selectionEnd

    Connections {
        target: cursor.parent
        function onCursorPositionChanged() {
            cursor.opacity = 1
            blink.restart()
        }
    }

    Timer {
        id: blink
        running: cursor.visible && Qt.styleHints.cursorFlashTime > 0
        repeat: true
        interval: Qt.styleHints.cursorFlashTime / 2
        onTriggered: cursor.opacity = cursor.opacity > 0 ? 0 : 1
        onRunningChanged: cursor.opacity = 1
    }
}
