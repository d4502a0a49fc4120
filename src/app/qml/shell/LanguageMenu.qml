import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tessaly

// The entries of the corner language chooser, one per language; the current one is disabled.
// A file of its own so that neither it nor the controls style is loaded before it first opens.
PopupMenu {
    id: languageMenu
    objectName: "languageMenu"
    // Nothing above it on the sign-in screens carries the style's theme colours.
    Material.theme: AppTheme.dark ? Material.Dark : Material.Light
    Material.accent: AppTheme.primary
    Material.foreground: AppTheme.foreground
    Repeater {
        model: Localization.languages
        MenuItem {
            objectName: "languageEntry_" + modelData.languageCode
            height: 48
            text: modelData.languageName
            enabled: modelData.enabled
            // Closed first: the switch makes the entries anew, this one included, and the
            // menu would stay open over the translated screen.
            onTriggered: {
                const chosen = index
                languageMenu.close()
                Localization.chooseLanguage(chosen)
            }
        }
    }
}
