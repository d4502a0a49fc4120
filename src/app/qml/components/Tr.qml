pragma Singleton
import QtQuick
import Tessaly

// Translation lookup for bindings: every binding that calls t() reads `table`, so it follows a
// language switch. The table is turned into a script object once per switch: read straight from
// Localization.texts, each lookup would build a new object of every key first. A key that no
// table has is shown as the key itself.
QtObject {
    readonly property var table: Localization.texts

    function t(key) {
        const text = table[key]
        return text === undefined ? key : text
    }
}
