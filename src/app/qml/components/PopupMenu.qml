import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tessaly

// The style's menu on a raised surface of plain rectangles: the style's own background is
// drawn through a shader effect, which the software renderer leaves out.
Menu {
    id: menu
    background: RaisedSurface {
        objectName: "menuBackground"
        implicitWidth: 200
        implicitHeight: menu.Material.menuItemHeight
        elevation: 8
    }
}
