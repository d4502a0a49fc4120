#pragma once

#include <QString>
#include <QStringList>

namespace tessaly {

// What the environment says about drawing: the renderer a person asked for, if any, and
// whether OpenGL is forced onto the CPU.
struct RendererEnvironment {
    QString quickBackend;     // QT_QUICK_BACKEND
    QString rhiBackend;       // QSG_RHI_BACKEND
    QString glAlwaysSoftware; // LIBGL_ALWAYS_SOFTWARE

    static RendererEnvironment fromProcess();
};

// True when the window should use Qt Quick's software renderer: nobody chose a renderer and
// there is no GPU to draw with (no render node, or OpenGL forced onto the CPU). Qt would
// otherwise pick OpenGL, which then runs on the CPU through an emulation that is slower to
// start and much larger in memory than the software renderer.
bool prefersSoftwareRenderer(const RendererEnvironment& environment, const QStringList& renderNodes);

// The GPU render nodes of this machine ("renderD128", ...) in the given device folder.
QStringList renderNodesIn(const QString& deviceDir);

// The choice for this process and machine. Only on Linux, where render nodes tell whether a
// GPU is there; other systems keep Qt's default (false).
bool softwareRendererPreferredHere();

// Applies that choice; call before the first window exists.
void chooseRenderer();

} // namespace tessaly
