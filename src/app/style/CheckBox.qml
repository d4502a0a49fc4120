import QtQuick
import QtQuick.Templates as T
import Tessaly

// A check box with its text beside it; a click on the text ticks it too. The tick is a glyph
// of the icon font.
T.CheckBox {
    id: control

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding,
                             implicitIndicatorHeight + topPadding + bottomPadding)
    font.pixelSize: AppTheme.controlTextSize
    spacing: 8
    padding: 8
    verticalPadding: padding + 7

    // Assistive technology toggles the box as a click does, so whoever listens to toggled()
    // (a screen's controller) learns of it; Qt's own fallback would only flip `checked`.
    Accessible.name: text
    Accessible.onToggleAction: if (control.enabled) { control.toggle(); control.toggled() }
    Accessible.onPressAction: if (control.enabled) { control.toggle(); control.toggled() }

    indicator: Rectangle {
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
            font.bold: true
            color: AppTheme.onAccent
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
        color: control.enabled ? AppTheme.bodyText : AppTheme.hintText
        wrapMode: Text.Wrap
        verticalAlignment: Text.AlignVCenter
    }
}
