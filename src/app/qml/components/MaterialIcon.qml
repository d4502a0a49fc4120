import QtQuick
import Tessaly

// One icon of the embedded icon font (Material Icons, renamed "Tessaly Icons" so that no copy
// installed on the system is taken for it), by its ligature name ("lock", "visibility_off").
Text {
    property string name
    property real size: 24
    text: name
    font.family: "Tessaly Icons"
    font.pixelSize: size
    color: AppTheme.mediumLabel
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    Accessible.ignored: true
}
