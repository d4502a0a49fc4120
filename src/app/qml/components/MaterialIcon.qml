import QtQuick
import Tessaly

// One icon of the Material Icons font, by its ligature name ("lock", "visibility_off").
Text {
    property string name
    property real size: 24
    text: name
    font.family: "Material Icons"
    font.pixelSize: size
    color: AppTheme.mediumLabel
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    Accessible.ignored: true
}
