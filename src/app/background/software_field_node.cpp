#include "background/software_field_node.h"

#include "background/particle_field.h"

#include <algorithm>
#include <cmath>
#include <QImage>
#include <QPainter>
#include <QQuickWindow>
#include <QSGImageNode>
#include <QSGRendererInterface>
#include <QSGRenderNode>

namespace tessaly {

namespace {

using Particle = ParticleSystem::Particle;
using Line = ParticleSystem::Line;

// A disc of radius `size` centred on `a`, or a line from `a` to `b` of width `size`.
struct Shape {
    bool line = false;
    QPointF a;
    QPointF b;
    double size = 0;

    bool operator==(const Shape&) const = default;
};

// One shape, painted with the painter the software renderer hands out. Its rect is what the
// shape covers, antialiased rim included, so that the renderer repaints no more than that when
// the shape moves.
class ShapeNode : public QSGRenderNode {
public:
    explicit ShapeNode(QQuickWindow* window) : m_window(window) {}

    void setShape(const Shape& shape, const QRectF& area) {
        if (shape == m_shape && area == m_area) {
            return;
        }
        m_shape = shape;
        m_area = area;
        m_rect = bounds().intersected(area);
        markDirty(QSGNode::DirtyMaterial);
    }

    void render(const RenderState* state) override {
        auto* painter = static_cast<QPainter*>(
            m_window->rendererInterface()->getResource(m_window, QSGRendererInterface::PainterResource));
        const QRegion* clip = state->clipRegion();
        // The clip is the part of the shape's rect that needs repainting; empty, nothing does.
        if (!painter || !clip || clip->isEmpty() || m_rect.isEmpty()) {
            return;
        }
        painter->setClipRegion(*clip, Qt::ReplaceClip);
        painter->setTransform(matrix()->toTransform());
        // Shapes on an edge are cut at it, as the field's area ends there.
        painter->setClipRect(m_area, Qt::IntersectClip);
        painter->setRenderHint(QPainter::Antialiasing);
        const QColor color = QColor::fromRgb(static_cast<QRgb>(ParticleSystem::colorRgb));
        const qreal opacity = inheritedOpacity();
        if (m_shape.line) {
            // Below one pixel a line is drawn one pixel wide and as much fainter, which covers
            // about the same amount of ink.
            painter->setOpacity(opacity * std::clamp(m_shape.size, 0.0, 1.0));
            painter->setPen(QPen(color, std::max(m_shape.size, 1.0), Qt::SolidLine, Qt::RoundCap));
            painter->drawLine(m_shape.a, m_shape.b);
        } else {
            painter->setOpacity(opacity);
            painter->setPen(Qt::NoPen);
            painter->setBrush(color);
            painter->drawEllipse(m_shape.a, m_shape.size, m_shape.size);
        }
    }

    StateFlags changedStates() const override { return {}; }
    RenderingFlags flags() const override { return BoundedRectRendering; }
    QRectF rect() const override { return m_rect; }

private:
    QRectF bounds() const {
        if (m_shape.line) {
            const double margin = std::max(m_shape.size, 1.0) / 2.0 + 1.0;
            return QRectF(m_shape.a, m_shape.b).normalized().adjusted(-margin, -margin, margin, margin);
        }
        const double r = m_shape.size + 1.0;
        return QRectF(m_shape.a.x() - r, m_shape.a.y() - r, 2.0 * r, 2.0 * r);
    }

    QQuickWindow* m_window;
    Shape m_shape;
    QRectF m_area;
    QRectF m_rect;
};

// Gives `parent` exactly `count` shape nodes, keeping those it has.
void setShapeCount(QSGNode* parent, int count, QQuickWindow* window) {
    while (parent->childCount() < count) {
        parent->appendChildNode(new ShapeNode(window));
    }
    while (parent->childCount() > count) {
        QSGNode* last = parent->lastChild();
        parent->removeChildNode(last);
        delete last;
    }
}

} // namespace

SoftwareFieldNode::SoftwareFieldNode(QQuickWindow* window)
    : m_window(window), m_lines(new QSGNode), m_particles(new QSGNode) {
    appendChildNode(m_lines);
    appendChildNode(m_particles);
}

void SoftwareFieldNode::updateGradient(const QSizeF& size) {
    if (m_gradient && size == m_gradientSize) {
        return;
    }
    m_gradientSize = size;
    const double w = size.width();
    const double h = size.height();
    const int columns = std::max(2, static_cast<int>(std::ceil(w / gradientTexelSpacing)) + 1);
    const int rows = std::max(2, static_cast<int>(std::ceil(h / gradientTexelSpacing)) + 1);
    QImage image(columns, rows, QImage::Format_RGB32);
    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < columns; ++column) {
            image.setPixel(column, row,
                           backgroundGradientColor(column * w / (columns - 1), row * h / (rows - 1), w, h).rgb());
        }
    }
    if (!m_gradient) {
        m_gradient = m_window->createImageNode();
        m_gradient->setOwnsTexture(true);
        m_gradient->setFiltering(QSGTexture::Linear);
        prependChildNode(m_gradient);
    }
    // Opaque, so the renderer fills nothing under it.
    m_gradient->setTexture(m_window->createTextureFromImage(image));
    m_gradient->setRect(QRectF(QPointF(0, 0), size));
    // The texels' centres sit on the area's edges: half a texel in on every side.
    m_gradient->setSourceRect(QRectF(0.5, 0.5, columns - 1, rows - 1));
}

void SoftwareFieldNode::update(const ParticleSystem& system, const QSizeF& size) {
    updateGradient(size);
    const QRectF area(QPointF(0, 0), size);
    const std::vector<Particle>& particles = system.particles();
    const std::vector<Line> lines = system.lines();
    setShapeCount(m_lines, static_cast<int>(lines.size()), m_window);
    setShapeCount(m_particles, static_cast<int>(particles.size()), m_window);
    QSGNode* node = m_lines->firstChild();
    for (const Line& line : lines) {
        const Particle& a = particles[static_cast<size_t>(line.from)];
        const Particle& b = particles[static_cast<size_t>(line.to)];
        static_cast<ShapeNode*>(node)->setShape(Shape{true, {a.x, a.y}, {b.x, b.y}, line.width}, area);
        node = node->nextSibling();
    }
    node = m_particles->firstChild();
    for (const Particle& p : particles) {
        static_cast<ShapeNode*>(node)->setShape(Shape{false, {p.x, p.y}, {}, p.radius}, area);
        node = node->nextSibling();
    }
}

} // namespace tessaly
