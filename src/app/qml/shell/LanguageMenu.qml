import QtQuick
import TessalyStyle
import Tessaly

// The entries of the corner language chooser, one per language; the current one is disabled.
// A file of its own so that it is not compiled before it first opens.
Menu {
    id: languageMenu
    objectName: "languageMenu"
    Repeater {
        model: Localization.languages
        MenuItem {
            objectName: "languageEntry_" + modelData.languageCode
            height: AppTheme.menuItemHeight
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
