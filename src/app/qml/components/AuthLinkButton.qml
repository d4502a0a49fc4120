import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tessaly

// The text button under a sign-in form that leads to the other form.
Button {
    Layout.alignment: Qt.AlignHCenter
    flat: true
    Material.foreground: AppTheme.primary
    font.capitalization: Font.MixedCase
    Accessible.name: text
}
