#include "shell/app_style.h"

#include "shell/field_accessibility.h"

#include <QAccessible>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(TessalyStylePlugin)

namespace tessaly {

void useAppStyle() {
    // The style of `import QtQuick.Controls` is named in :/qtquickcontrols2.conf
    // (style/qtquickcontrols2.conf): choosing it here would load the Quick Controls library
    // before the first frame, which no screen imports.
    static const bool installed = [] {
        QAccessible::installFactory(&fieldAccessibleFactory);
        return true;
    }();
    Q_UNUSED(installed);
}

} // namespace tessaly
