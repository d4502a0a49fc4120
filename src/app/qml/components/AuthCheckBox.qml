import QtQuick
import QtQuick.Templates as T
import Tessaly

// The check box of the sign-in form, with the style's metrics and colours. Built on the
// template: the style's check mark is a picture, and loading the first picture makes Qt load
// every image format plugin; the tick here is a glyph of the icon font.
T.CheckBox {
    id: control

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding,
                             implicitIndicatorHeight + topPadding + bottomPadding)
    font.pixelSize: 14
    spacing: 8
    padding: 8
    verticalPadding: padding + 7

    indicator: Rectangle {
        // Without a text of its own (the form's label sits beside it) the box is centred.
        x: control.text ? control.leftPadding : control.leftPadding + (control.availableWidth - width) / 2
        y: control.topPadding + (control.availableHeight - height) / 2
        implicitWidth: 18
        implicitHeight: 18
        radius: 2
        color: "transparent"
        border.color: !control.enabled ? AppTheme.hintText
                    : control.checked ? AppTheme.primary : AppTheme.secondaryText
        // A checked box is filled by its border.
        border.width: control.checked ? width / 2 : 2

        MaterialIcon {
            anchors.centerIn: parent
            name: "check"
            size: 20
            // As heavy as the style's tick.
            font.bold: true
            color: "white"
            visible: control.checked
        }

        // Hover, press and keyboard focus shade a circle around the box.
        Rectangle {
            anchors.centerIn: parent
            width: 28
            height: 28
            radius: 14
            z: -1
            visible: control.enabled && (control.down || control.visualFocus || control.hovered)
            color: control.checked ? AppTheme.highlightedRipple : AppTheme.ripple
        }
    }

    contentItem: Text {
        leftPadding: control.indicator ? control.indicator.width + control.spacing : 0
        text: control.text
        font: control.font
        color: control.enabled ? AppTheme.foreground : AppTheme.hintText
        elide: Text.ElideRight
        verticalAlignment: Text.AlignVCenter
    }
}
