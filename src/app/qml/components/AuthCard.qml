import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tessaly

// The card of the sign-in forms: at most 400 pixels wide, the title on top and the form's
// controls under it, each as wide as the card unless it centres itself.
Pane {
    id: card
    default property alias content: column.data

    width: Math.min(400, parent ? parent.width - 32 : 400)
    padding: 24
    // Drawn by hand: the style's elevation shadow is a shader effect, which the software
    // renderer (screenshots, tests, machines without GPU) leaves out together with the card.
    background: Rectangle {
        radius: 4
        color: AppTheme.customCard ? AppTheme.cardColor : (AppTheme.dark ? "#303030" : "white")
        border.width: 1
        border.color: AppTheme.customCard && AppTheme.cardShadow.a > 0 ? AppTheme.cardShadow
                                                                       : Qt.rgba(1, 1, 1, 0.08)
    }

    Column {
        id: column
        width: parent.width
        spacing: 14

        Label {
            objectName: "authTitle"
            // Whole pixels keep the text sharp.
            x: Math.round((parent.width - width) / 2)
            bottomPadding: 8
            text: "🔐 Tessaly"
            font.pointSize: 32
            font.bold: true
            color: AppTheme.titleText
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
    }
}
