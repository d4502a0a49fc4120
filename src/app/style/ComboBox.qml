import QtQuick
import QtQuick.Templates as T
import Tessaly

// A drop-down list on a raised surface; the list opens over the box on a higher surface.
T.ComboBox {
    id: control

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding,
                             implicitIndicatorHeight + topPadding + bottomPadding)
    topInset: 6
    bottomInset: 6
    leftPadding: 16
    rightPadding: 16 + (indicator ? indicator.width : 0)
    font.pixelSize: AppTheme.controlTextSize

    Accessible.onPressAction: if (control.enabled) popup.visible ? popup.close() : popup.open()

    delegate: ItemDelegate {
        width: ListView.view ? ListView.view.width : implicitWidth
        text: control.textRole ? (Array.isArray(control.model) ? modelData[control.textRole] : model[control.textRole])
                               : modelData
        font.weight: control.currentIndex === index ? Font.DemiBold : Font.Normal
        highlighted: control.highlightedIndex === index
    }

    indicator: MaterialIcon {
        x: control.width - width - 8
        y: control.topPadding + (control.availableHeight - height) / 2
        name: "arrow_drop_down"
        color: control.enabled ? AppTheme.mediumLabel : AppTheme.hintText
    }

    contentItem: Text {
        text: control.displayText
        font: control.font
        color: control.enabled ? AppTheme.foreground : AppTheme.hintText
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    background: Elevation {
        implicitWidth: 120
        implicitHeight: AppTheme.controlHeight
        elevation: control.pressed ? 4 : 2

        // Shaded under the pointer, while pressed and while it has the keyboard focus.
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: AppTheme.ripple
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
            T.ScrollIndicator.vertical: ScrollIndicator {}
        }

        background: Elevation {
            elevation: 8
        }
    }
}
