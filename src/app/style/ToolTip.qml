import QtQuick
import QtQuick.Templates as T
import Tessaly

// A small dark label under the control it explains.
T.ToolTip {
    id: control

    x: parent ? (parent.width - implicitWidth) / 2 : 0
    y: parent ? parent.height + 4 : 0
    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            contentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             contentHeight + topPadding + bottomPadding)
    margins: 12
    padding: 8
    horizontalPadding: 16
    font.pixelSize: AppTheme.controlTextSize
    closePolicy: T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutsideParent | T.Popup.CloseOnReleaseOutsideParent

    contentItem: Text {
        text: control.text
        font: control.font
        wrapMode: Text.Wrap
        color: AppTheme.toolTipText
        verticalAlignment: Text.AlignVCenter
    }

    background: Rectangle {
        implicitHeight: 32
        radius: 2
        color: AppTheme.toolTipFill
    }
}
