import QtQuick
import QtQuick.Templates as T
import Tessaly

T.Popup {
    id: control

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)
    padding: 12

    background: Elevation {
        elevation: 8
    }

    T.Overlay.modal: Rectangle {
        color: AppTheme.scrim
    }
    T.Overlay.modeless: Rectangle {
        color: "transparent"
    }
}
