/*
 * Decides from three environment variables and the device's render nodes whether Qt Quick draws in
 * software. Only chooseRenderer() changes anything, and it must run before the first QQuickWindow
 * is made.
 */
#include "shell/renderer_choice.h"

#include <QDir>
#include <QQuickWindow>
#include <QSGRendererInterface>

namespace tessaly {

namespace {

// The values that turn a boolean setting off; anything else that is set turns it on.
bool isOn(const QString& value) {
    // An unset variable arrives empty and counts as off; " Off " does too, after trimming and
    // lowering.
    const QString v = value.trimmed().toLower();
    return !v.isEmpty() && v != u"0" && v != u"false" && v != u"no" && v != u"n" && v != u"off";
}

} // namespace

RendererEnvironment RendererEnvironment::fromProcess() {
    return RendererEnvironment{qEnvironmentVariable("QT_QUICK_BACKEND"),
                               qEnvironmentVariable("QSG_RHI_BACKEND"),
                               qEnvironmentVariable("LIBGL_ALWAYS_SOFTWARE")};
}

bool prefersSoftwareRenderer(const RendererEnvironment& environment, const QStringList& renderNodes) {
    // A backend named explicitly wins, even over LIBGL_ALWAYS_SOFTWARE=1.
    if (!environment.quickBackend.trimmed().isEmpty() || !environment.rhiBackend.trimmed().isEmpty()) {
        return false;
    }
    if (isOn(environment.glAlwaysSoftware)) {
        return true;
    }
    for (const QString& node : renderNodes) {
        if (node.startsWith(u"renderD")) {
            return false;
        }
    }
    // No render node was listed, so there is no GPU to draw with.
    return true;
}

QStringList renderNodesIn(const QString& deviceDir) {
    // Device nodes are not regular files, so QDir::System is needed to list them. A missing
    // directory gives an empty list.
    return QDir(deviceDir).entryList({QStringLiteral("renderD*")},
                                     QDir::System | QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
}

bool softwareRendererPreferredHere() {
#ifdef Q_OS_LINUX
    return prefersSoftwareRenderer(RendererEnvironment::fromProcess(),
                                   renderNodesIn(QStringLiteral("/dev/dri")));
#else
    return false;
#endif
}

void chooseRenderer() {
    if (softwareRendererPreferredHere()) {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    }
}

} // namespace tessaly
