import QtQuick
import QtQuick.Templates as T
import Tessaly

// A card: content on a raised surface.
T.Frame {
    id: control

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            contentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             contentHeight + topPadding + bottomPadding)
    padding: 16

    background: Elevation {
        elevation: 2
    }
}
