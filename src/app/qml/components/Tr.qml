pragma Singleton
import QtQuick
import Tessaly

// Translation lookup for bindings: reading Localization.texts makes every binding that calls
// t() follow a language switch. A key that no table has is shown as the key itself.
QtObject {
    function t(key) {
        const text = Localization.texts[key]
        return text === undefined ? key : text
    }
}
