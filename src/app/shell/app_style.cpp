#include "shell/app_style.h"

#include "shell/field_accessibility.h"

#include <QAccessible>
#include <QQuickStyle>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(TessalyStylePlugin)

namespace tessaly {

void useAppStyle() {
    QQuickStyle::setStyle(QStringLiteral("TessalyStyle"));
    static const bool installed = [] {
        QAccessible::installFactory(&fieldAccessibleFactory);
        return true;
    }();
    Q_UNUSED(installed);
}

} // namespace tessaly
