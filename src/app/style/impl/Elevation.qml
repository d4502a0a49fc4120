import QtQuick
import Tessaly

// A raised surface of plain rectangles: the fill, a faint outline and a shadow of a few
// widening translucent layers under it. Shader-made shadows are left out by the software
// renderer together with the surface, so the style draws none.
Rectangle {
    id: surface
    // How high the surface stands: 0 (flat) to 8; the shadow grows with it, and menus and
    // lists (8) take the lighter surface of the dark theme.
    property int elevation: 2
    property bool outlined: true

    color: elevation >= 8 ? AppTheme.menuSurface : AppTheme.surface
    radius: AppTheme.inputRadius
    border.width: outlined ? 1 : 0
    border.color: AppTheme.surfaceOutline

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
            color: AppTheme.shadow
            opacity: AppTheme.shadowStrength / (index + 1)
        }
    }
}
