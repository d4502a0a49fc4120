import QtQuick
import Tessaly

// The card of the sign-in forms: at most 400 pixels wide, the title on top and the form's
// controls under it, each as wide as the card unless it centres itself.
Rectangle {
    id: card
    default property alias content: column.data
    readonly property int padding: 24

    width: Math.min(400, parent ? parent.width - 32 : 400)
    implicitHeight: column.implicitHeight + 2 * padding
    height: implicitHeight
    radius: AppTheme.inputRadius
    color: AppTheme.card
    border.width: 1
    border.color: AppTheme.customCard && AppTheme.cardShadow.a > 0 ? AppTheme.cardShadow : AppTheme.surfaceOutline

    Column {
        id: column
        x: card.padding
        y: card.padding
        width: card.width - 2 * card.padding
        spacing: 14

        Text {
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
