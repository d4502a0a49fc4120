#pragma once

namespace tessaly {

// Chooses the app's own control style (the TessalyStyle module) for every
// `import QtQuick.Controls`, and the accessibility of its text fields. Called once, before the
// first QML engine loads anything: Qt fixes the style when the controls are first imported.
void useAppStyle();

} // namespace tessaly
