#pragma once

#include "background/particle_system.h"

#include <QSGNode>
#include <QSizeF>

class QQuickWindow;
class QSGImageNode;

namespace tessaly {

// The particle field's picture for the software renderer, which repaints and flushes only the
// parts of the window whose nodes changed. So the picture is split along what changes: the
// gradient is one texture, made once per size, and each particle and each line is a node of
// its own, bounded by the pixels it covers. A frame then repaints the places the shapes left
// and reached, not the whole area.
class SoftwareFieldNode : public QSGNode {
public:
    explicit SoftwareFieldNode(QQuickWindow* window);

    // Shows the particles of `system` over an area of `size`; shapes are cut at its edges.
    void update(const ParticleSystem& system, const QSizeF& size);

    // Texels of the gradient texture are at most this many logical pixels apart. The gradient
    // is linear in x and y, so stretching the texture with linear filtering gives back the
    // exact colours in between, at a small part of the memory of a texture of the full size.
    static constexpr double gradientTexelSpacing = 8.0;

private:
    void updateGradient(const QSizeF& size);

    QQuickWindow* m_window;
    QSGImageNode* m_gradient = nullptr;
    QSGNode* m_lines;     // one ShapeNode a line, under the particles
    QSGNode* m_particles; // one ShapeNode a particle
    QSizeF m_gradientSize;
};

} // namespace tessaly
