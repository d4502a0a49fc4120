import QtQuick
import Tessaly

// A dialog's error line: an outlined warning sign and the text in the error colour; absent
// while the text is empty.
Row {
    id: line
    property string text
    visible: text !== ""
    spacing: 5
    width: parent ? parent.width : implicitWidth

    MaterialIcon {
        id: sign
        name: "error_outline"
        size: 16
        color: AppTheme.errorAccent
    }
    Text {
        width: line.width - line.leftPadding - line.rightPadding - sign.width - line.spacing
        text: line.text
        wrapMode: Text.Wrap
        color: AppTheme.errorAccent
        font.pixelSize: AppTheme.smallTextSize
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
}
