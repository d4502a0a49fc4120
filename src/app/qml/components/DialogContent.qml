import QtQuick
import Tessaly

// A dialog's content: a column of a fixed width. The dialog sizes itself to that width; a
// column whose children follow the dialog's width would feed back into it.
Item {
    default property alias content: column.data
    property alias spacing: column.spacing

    implicitWidth: 440
    implicitHeight: column.implicitHeight

    Column {
        id: column
        width: parent.width
        spacing: 16
    }
}
