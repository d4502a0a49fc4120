import QtQuick
import Tessaly

// A raised surface drawn with plain rectangles: the fill, a faint outline and a shadow of a few
// widening translucent layers below it. The style's raised controls draw their shadow with a
// shader effect, which the software renderer leaves out together with the whole background.
Rectangle {
    id: surface
    // How high the surface stands: 0 (flat) to 8; the shadow grows with it.
    property int elevation: 2
    property bool outlined: true

    // In the dark theme a higher surface is a lighter one, as in the style's own dark theme;
    // menus and lists (8) come out as the style's dark dialog grey over the page.
    color: AppTheme.dark ? Qt.lighter(AppTheme.background, elevation >= 8 ? 2.55 : 1.75) : "white"
    radius: 4
    border.width: outlined ? 1 : 0
    border.color: AppTheme.dark ? Qt.rgba(1, 1, 1, 0.14) : Qt.rgba(0, 0, 0, 0.14)

    Repeater {
        model: Math.min(surface.elevation, 4)
        Rectangle {
            required property int index
            readonly property real spread: index * (surface.elevation > 4 ? 1.5 : 1)
            // Below the parent's own fill.
            z: -1
            x: -spread / 2
            y: 1 + spread
            width: surface.width + spread
            height: surface.height + spread / 2
            radius: surface.radius + spread / 2
            color: "black"
            opacity: (AppTheme.dark ? 0.32 : 0.14) / (index + 1)
        }
    }
}
