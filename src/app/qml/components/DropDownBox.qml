import QtQuick
import QtQuick.Templates as T
import QtQuick.Controls
import QtQuick.Controls.Material
import Tessaly

// The style's combo box on a raised surface of plain rectangles, its list likewise: the style
// draws both with a shader-made shadow, and the software renderer then draws neither.
ComboBox {
    id: control

    background: RaisedSurface {
        implicitWidth: 120
        implicitHeight: control.Material.buttonHeight
        elevation: control.pressed ? 4 : 2

        // Shaded under the pointer, while pressed and while it has the keyboard focus.
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: control.Material.rippleColor
            visible: control.enabled && (control.pressed || control.visualFocus || control.hovered)
        }
    }

    popup: T.Popup {
        y: 0
        width: control.width
        height: Math.min(contentItem.implicitHeight + topPadding + bottomPadding,
                         control.Window.height - topMargin - bottomMargin)
        transformOrigin: Item.Top
        topMargin: 12
        bottomMargin: 12
        verticalPadding: 8

        Material.theme: control.Material.theme
        Material.accent: control.Material.accent
        Material.primary: control.Material.primary

        enter: Transition {
            NumberAnimation { property: "scale"; from: 0.9; easing.type: Easing.OutQuint; duration: 220 }
            NumberAnimation { property: "opacity"; from: 0.0; easing.type: Easing.OutCubic; duration: 150 }
        }
        exit: Transition {
            NumberAnimation { property: "scale"; to: 0.9; easing.type: Easing.OutQuint; duration: 220 }
            NumberAnimation { property: "opacity"; to: 0.0; easing.type: Easing.OutCubic; duration: 150 }
        }

        contentItem: ListView {
            clip: true
            implicitHeight: contentHeight
            model: control.delegateModel
            currentIndex: control.highlightedIndex
            highlightMoveDuration: 0
            ScrollIndicator.vertical: ScrollIndicator {}
        }

        background: RaisedSurface {
            objectName: "dropDownListBackground"
            elevation: 8
        }
    }
}
