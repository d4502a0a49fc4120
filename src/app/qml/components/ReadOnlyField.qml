import QtQuick
import TessalyStyle
import Tessaly

// A field that shows a value without taking the focus or the keyboard, with buttons of its
// own at its end (copy, refresh, ...): put them in as children. A tap on the field itself
// says tapped().
TextField {
    id: field
    default property alias buttons: buttonRow.data
    signal tapped()

    readOnly: true
    activeFocusOnPress: false
    activeFocusOnTab: false
    rightPadding: buttonRow.width + 12

    TapHandler {
        onTapped: field.tapped()
    }

    Row {
        id: buttonRow
        x: field.width - width - 4
        y: (field.height - field.bottomInset - height) / 2
        spacing: 0
    }
}
