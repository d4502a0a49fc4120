#pragma once

namespace tessaly {

// Sets up the app's own control style (the TessalyStyle module, which the screens import by name):
// the accessibility of its text fields. Called once, before the first QML engine loads anything.
// It is also the style of any `import QtQuick.Controls`, through :/qtquickcontrols2.conf.
void useAppStyle();

} // namespace tessaly
