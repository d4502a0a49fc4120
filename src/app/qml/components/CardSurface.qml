import QtQuick
import Tessaly

// The raised look of a card: a soft shadow of a few widening translucent layers under the
// surface, lifted a little further while `hovered`, the hover tint, and a frame while the card
// has the keyboard focus.
Item {
    id: surface
    property bool hovered
    property bool pressed
    property bool focusFrame
    property real radius: AppTheme.cardRadius
    // How long the hover tint takes to come and go.
    property int fadeMs: 0

    Repeater {
        model: 4
        Rectangle {
            required property int index
            readonly property real lift: surface.hovered ? 2 : 1
            x: -index * lift
            y: (index + 1) * lift
            width: surface.width + 2 * index * lift
            height: surface.height + index * lift
            radius: surface.radius + index * lift
            color: AppTheme.customCard ? AppTheme.cardShadow : AppTheme.shadow
            opacity: AppTheme.customCard ? 0.8 - index * 0.2 : 0.10 - index * 0.02
        }
    }
    Rectangle {
        anchors.fill: parent
        radius: surface.radius
        color: AppTheme.card
    }
    Rectangle {
        objectName: "cardHover"
        anchors.fill: parent
        radius: surface.radius
        color: AppTheme.ripple
        opacity: surface.hovered || surface.pressed ? 1 : 0
        Behavior on opacity {
            enabled: surface.fadeMs > 0
            NumberAnimation { duration: surface.fadeMs }
        }
    }
    Rectangle {
        objectName: "cardFocus"
        anchors.fill: parent
        anchors.margins: -3
        radius: surface.radius + 3
        color: "transparent"
        border.width: 2
        border.color: AppTheme.focusRing
        visible: surface.focusFrame
    }
}
