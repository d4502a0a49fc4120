#include "background/particle_field.h"

#include "background/software_field_node.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QQuickWindow>
#include <QSGGeometryNode>
#include <QSGRendererInterface>
#include <QSGVertexColorMaterial>

namespace tessaly {

namespace {

using Particle = ParticleSystem::Particle;
using Line = ParticleSystem::Line;

constexpr QRgb gradientStart = 0x1E1E2F;
constexpr QRgb gradientEnd = 0x2B2B45;

QColor particleColor() {
    return QColor::fromRgb(static_cast<QRgb>(ParticleSystem::colorRgb));
}

// Segments of a circle's outline: enough that the edge of the largest particle looks round.
int circleSegments(double radius) {
    return std::clamp(static_cast<int>(std::ceil(radius * 2.2)), 12, 40);
}

// Every shape carries a one-pixel rim that fades to transparent, so edges are smooth on every
// graphics backend without multisampling.
class MeshBuilder {
public:
    MeshBuilder(QSGGeometry* geometry, const QColor& color) : m_geometry(geometry), m_color(color) {}

    static void count(const std::vector<Particle>& particles, const std::vector<Line>& lines, int* vertices,
                      int* indices) {
        *vertices = static_cast<int>(lines.size()) * 8;
        *indices = static_cast<int>(lines.size()) * 18;
        for (const Particle& p : particles) {
            const int n = circleSegments(p.radius);
            *vertices += 1 + 2 * n;
            *indices += 9 * n;
        }
    }

    void addLine(const Particle& a, const Particle& b, double width) {
        const double length = std::hypot(b.x - a.x, b.y - a.y);
        if (length <= 0) {
            return;
        }
        // Below one pixel a line is drawn one pixel wide and as much fainter, which covers
        // about the same amount of ink.
        const double drawn = std::max(width, 1.0);
        const double alpha = std::clamp(width, 0.0, 1.0);
        const double core = (drawn - 1.0) / 2.0;
        const double outer = core + 1.0;
        const double nx = -(b.y - a.y) / length;
        const double ny = (b.x - a.x) / length;
        const quint32 first = static_cast<quint32>(m_vertex);
        for (const Particle* end : {&a, &b}) {
            vertex(end->x - nx * outer, end->y - ny * outer, 0.0);
            vertex(end->x - nx * core, end->y - ny * core, alpha);
            vertex(end->x + nx * core, end->y + ny * core, alpha);
            vertex(end->x + nx * outer, end->y + ny * outer, 0.0);
        }
        for (quint32 band = 0; band < 3; ++band) {
            quad(first + band, first + band + 1, first + 4 + band + 1, first + 4 + band);
        }
    }

    void addCircle(const Particle& p) {
        const int n = circleSegments(p.radius);
        const quint32 centre = static_cast<quint32>(m_vertex);
        vertex(p.x, p.y, 1.0);
        for (int i = 0; i < n; ++i) {
            const double angle = 2.0 * std::numbers::pi * i / n;
            const double c = std::cos(angle);
            const double s = std::sin(angle);
            vertex(p.x + c * (p.radius - 0.5), p.y + s * (p.radius - 0.5), 1.0);
            vertex(p.x + c * (p.radius + 0.5), p.y + s * (p.radius + 0.5), 0.0);
        }
        for (int i = 0; i < n; ++i) {
            const quint32 inner = centre + 1 + 2 * static_cast<quint32>(i);
            const quint32 nextInner = centre + 1 + 2 * static_cast<quint32>((i + 1) % n);
            triangle(centre, inner, nextInner);
            quad(inner, inner + 1, nextInner + 1, nextInner);
        }
    }

private:
    void vertex(double x, double y, double alpha) {
        // The vertex colour material takes premultiplied colours.
        const double a = alpha * m_color.alphaF();
        auto channel = [a](double value) { return static_cast<uchar>(std::lround(value * a * 255.0)); };
        m_geometry->vertexDataAsColoredPoint2D()[m_vertex++].set(
            static_cast<float>(x), static_cast<float>(y), channel(m_color.redF()), channel(m_color.greenF()),
            channel(m_color.blueF()), static_cast<uchar>(std::lround(a * 255.0)));
    }
    void triangle(quint32 a, quint32 b, quint32 c) {
        quint32* indices = m_geometry->indexDataAsUInt();
        indices[m_index++] = a;
        indices[m_index++] = b;
        indices[m_index++] = c;
    }
    void quad(quint32 a, quint32 b, quint32 c, quint32 d) {
        triangle(a, b, c);
        triangle(a, c, d);
    }

    QSGGeometry* m_geometry;
    QColor m_color;
    int m_vertex = 0;
    int m_index = 0;
};

QSGGeometryNode* meshNode(QSGNode* oldNode, const ParticleSystem& system) {
    auto* node = static_cast<QSGGeometryNode*>(oldNode);
    if (!node) {
        node = new QSGGeometryNode;
        auto* geometry = new QSGGeometry(QSGGeometry::defaultAttributes_ColoredPoint2D(), 0, 0,
                                         QSGGeometry::UnsignedIntType);
        geometry->setDrawingMode(QSGGeometry::DrawTriangles);
        node->setGeometry(geometry);
        node->setFlag(QSGNode::OwnsGeometry);
        node->setMaterial(new QSGVertexColorMaterial);
        node->setFlag(QSGNode::OwnsMaterial);
    }
    const std::vector<Particle>& particles = system.particles();
    const std::vector<Line> lines = system.lines();
    int vertices = 0;
    int indices = 0;
    MeshBuilder::count(particles, lines, &vertices, &indices);
    QSGGeometry* geometry = node->geometry();
    geometry->allocate(vertices, indices);
    MeshBuilder mesh(geometry, particleColor());
    for (const Line& line : lines) {
        mesh.addLine(particles[static_cast<size_t>(line.from)], particles[static_cast<size_t>(line.to)],
                     line.width);
    }
    for (const Particle& p : particles) {
        mesh.addCircle(p);
    }
    node->markDirty(QSGNode::DirtyGeometry);
    return node;
}

// Four corners with their colours: a gradient along the diagonal is linear in x and y, so the
// interpolation across the two triangles is exact.
QSGGeometryNode* gradientNode(QSGNode* oldNode, const QSizeF& size) {
    auto* node = static_cast<QSGGeometryNode*>(oldNode);
    if (!node) {
        node = new QSGGeometryNode;
        auto* geometry = new QSGGeometry(QSGGeometry::defaultAttributes_ColoredPoint2D(), 4);
        geometry->setDrawingMode(QSGGeometry::DrawTriangleStrip);
        node->setGeometry(geometry);
        node->setFlag(QSGNode::OwnsGeometry);
        node->setMaterial(new QSGVertexColorMaterial);
        node->setFlag(QSGNode::OwnsMaterial);
    }
    QSGGeometry::ColoredPoint2D* corners = node->geometry()->vertexDataAsColoredPoint2D();
    const double w = size.width();
    const double h = size.height();
    if (oldNode && corners[3].x == static_cast<float>(w) && corners[3].y == static_cast<float>(h)) {
        return node;
    }
    const QPointF points[] = {{0, 0}, {w, 0}, {0, h}, {w, h}};
    for (int i = 0; i < 4; ++i) {
        const QColor c = backgroundGradientColor(points[i].x(), points[i].y(), w, h);
        corners[i].set(static_cast<float>(points[i].x()), static_cast<float>(points[i].y()),
                       static_cast<uchar>(c.red()), static_cast<uchar>(c.green()),
                       static_cast<uchar>(c.blue()), 255);
    }
    node->markDirty(QSGNode::DirtyGeometry);
    return node;
}

} // namespace

QColor backgroundGradientColor(double x, double y, double width, double height) {
    // The position's share of the way along the diagonal, projected onto it.
    const double lengthSquared = width * width + height * height;
    const double t = lengthSquared > 0 ? std::clamp((x * width + y * height) / lengthSquared, 0.0, 1.0) : 0.0;
    const QColor start = QColor::fromRgb(gradientStart);
    const QColor end = QColor::fromRgb(gradientEnd);
    auto channel = [t](int from, int to) { return static_cast<int>(std::lround(from + (to - from) * t)); };
    return QColor(channel(start.red(), end.red()), channel(start.green(), end.green()),
                  channel(start.blue(), end.blue()));
}

ParticleField::ParticleField(QQuickItem* parent) : QQuickItem(parent) {
    setFlag(ItemHasContents);
    setAcceptedMouseButtons(Qt::LeftButton);
    setAcceptHoverEvents(false);
    auto timer = std::make_shared<QElapsedTimer>();
    timer->start();
    m_clock = [timer] { return timer->nsecsElapsed(); };
    m_softwareFrameTimer.setSingleShot(true);
    m_softwareFrameTimer.setTimerType(Qt::PreciseTimer);
    m_softwareFrameTimer.setInterval(softwareFrameIntervalMs);
    connect(&m_softwareFrameTimer, &QTimer::timeout, this, &ParticleField::advanceFrame);
}

QColor ParticleField::color() const {
    return particleColor();
}

void ParticleField::setClock(Clock clock) {
    m_clock = std::move(clock);
    m_lastFrameNs = -1;
}

void ParticleField::watchWindow(QQuickWindow* window) {
    for (const QMetaObject::Connection& connection : m_windowConnections) {
        disconnect(connection);
    }
    m_windowConnections.clear();
    if (window) {
        m_windowConnections.push_back(
            connect(window, &QQuickWindow::afterAnimating, this, &ParticleField::onAfterAnimating));
        m_windowConnections.push_back(
            connect(window, &QWindow::visibilityChanged, this, &ParticleField::updateRunning));
    }
    if (m_watchedWindow) {
        m_watchedWindow->removeEventFilter(this);
    }
    m_watchedWindow = window;
    if (window) {
        window->installEventFilter(this);
    }
}

bool ParticleField::eventFilter(QObject* watched, QEvent* event) {
    // QWindow announces a change of exposure with this event alone; isExposed() already tells
    // the new state when it arrives.
    if (watched == m_watchedWindow && event->type() == QEvent::Expose) {
        updateRunning();
    }
    return QQuickItem::eventFilter(watched, event);
}

void ParticleField::updateRunning() {
    const QQuickWindow* w = window();
    // A window that is minimised, or that the platform reports as not exposed (unmapped, or on
    // some systems covered), shows nothing of the field, and drawing it there is wasted.
    const bool shown = isVisible() && w && w->isVisible() && w->isExposed() &&
                       w->visibility() != QWindow::Minimized && width() > 0 && height() > 0;
    if (shown == m_running) {
        return;
    }
    m_running = shown;
    if (m_running) {
        if (!m_system.isPopulated()) {
            m_system.populate(width(), height());
        }
        // Time spent hidden does not move anything.
        m_lastFrameNs = -1;
        update();
        window()->update();
    } else {
        m_softwareFrameTimer.stop();
    }
    Q_EMIT runningChanged();
}

bool ParticleField::drawsInSoftware() const {
    const QQuickWindow* w = window();
    const QSGRendererInterface* renderer = w ? w->rendererInterface() : nullptr;
    return renderer && renderer->graphicsApi() == QSGRendererInterface::Software;
}

void ParticleField::onAfterAnimating() {
    // Under the software renderer the timer moves the particles; a frame drawn for another
    // reason (a hover, a blinking cursor) then starts the timer if it is not waiting already.
    if (!drawsInSoftware()) {
        advanceFrame();
    } else if (m_running && !m_softwareFrameTimer.isActive()) {
        m_softwareFrameTimer.start();
    }
}

void ParticleField::advanceFrame() {
    if (!m_running) {
        return;
    }
    const qint64 now = m_clock();
    double seconds = 0;
    if (m_lastFrameNs >= 0) {
        seconds = std::clamp(static_cast<double>(now - m_lastFrameNs) / 1e9, 0.0, maxFrameSeconds);
    }
    m_lastFrameNs = now;
    m_system.step(seconds, width(), height());
    ++m_frameCount;
    update();
    // The item may already be marked dirty (a click, a visibility change since the last
    // sync); then update() alone asks for no frame, so ask the window for the next one.
    window()->update();
    if (drawsInSoftware()) {
        m_softwareFrameTimer.start();
    }
}

QSGNode* ParticleField::updatePaintNode(QSGNode* oldNode, UpdatePaintNodeData*) {
    ++m_paintCount;
    QQuickWindow* w = window();
    if (!w || width() <= 0 || height() <= 0) {
        delete oldNode;
        return nullptr;
    }
    // Until the particles are made (the first time the field is shown), only the gradient.
    if (drawsInSoftware()) {
        auto* node = dynamic_cast<SoftwareFieldNode*>(oldNode);
        if (!node) {
            delete oldNode;
            node = new SoftwareFieldNode(w);
        }
        node->update(m_system, size());
        return node;
    }
    // A plain node holding the gradient and, over it, the particles.
    QSGNode* root = oldNode && oldNode->type() == QSGNode::BasicNodeType ? oldNode : nullptr;
    if (!root) {
        delete oldNode;
        root = new QSGNode;
        root->appendChildNode(gradientNode(nullptr, size()));
        root->appendChildNode(meshNode(nullptr, m_system));
        return root;
    }
    gradientNode(root->firstChild(), size());
    meshNode(root->lastChild(), m_system);
    return root;
}

void ParticleField::itemChange(ItemChange change, const ItemChangeData& value) {
    if (change == ItemSceneChange) {
        watchWindow(value.window);
    }
    QQuickItem::itemChange(change, value);
    if (change == ItemSceneChange || change == ItemVisibleHasChanged) {
        updateRunning();
    }
}

void ParticleField::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    updateRunning();
}

void ParticleField::mousePressEvent(QMouseEvent* event) {
    const QPointF at = event->position();
    m_system.push(at.x(), at.y());
    update();
    event->accept();
}

} // namespace tessaly
