import QtQuick
import QtQuick.Templates as T
import Tessaly

// A dialog on the highest surface: the title as a heading, the content, and the buttons of
// its standard set, if any, at the bottom right.
T.Dialog {
    id: control

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            contentWidth + leftPadding + rightPadding,
                            implicitHeaderWidth,
                            implicitFooterWidth)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             contentHeight + topPadding + bottomPadding
                             + (implicitHeaderHeight > 0 ? implicitHeaderHeight + spacing : 0)
                             + (implicitFooterHeight > 0 ? implicitFooterHeight + spacing : 0))
    padding: 24
    topPadding: title !== "" ? 12 : 24

    background: Elevation {
        elevation: 8
    }

    header: Text {
        text: control.title
        visible: control.title !== ""
        elide: Text.ElideRight
        leftPadding: 24
        rightPadding: 24
        topPadding: 24
        font.pointSize: AppTheme.titlePointSize
        font.bold: true
        color: AppTheme.titleText
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }

    footer: DialogButtonBox {
        visible: count > 0
    }

    T.Overlay.modal: Rectangle {
        color: AppTheme.scrim
    }
    T.Overlay.modeless: Rectangle {
        color: "transparent"
    }
}
