import QtQuick
import QtQuick.Templates as T
import Tessaly

// A flat area on the theme's background.
T.Pane {
    id: control

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            contentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             contentHeight + topPadding + bottomPadding)
    padding: 12

    background: Rectangle {
        color: AppTheme.background
    }
}
