#pragma once

namespace tessaly {

// Chooses the app's own control style (the TessalyStyle module, which the screens import by
// name) also for any `import QtQuick.Controls`, and the accessibility of its text fields. Called once, before the
// first QML engine loads anything: Qt fixes the style when the controls are first imported.
void useAppStyle();

} // namespace tessaly
