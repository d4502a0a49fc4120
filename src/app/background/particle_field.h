#pragma once

#include "background/particle_system.h"

#include <functional>
#include <QColor>
#include <QMetaObject>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <QtQml/qqmlregistration.h>
#include <vector>

namespace tessaly {

// The background's diagonal gradient, the same in both themes: its colour at (x, y) of an area
// of the given size, from the top-left corner to the bottom-right one.
QColor backgroundGradientColor(double x, double y, double width, double height);

// The layer of BackgroundWrapper under the content: the gradient, and over it a ParticleSystem
// drawn on the scene graph and moved once per displayed frame by the time that passed since
// the frame before. It asks for frames only while it can be seen (visible, in a shown, exposed
// and not minimised window, with a non-empty size), so a hidden sign-in screen costs nothing;
// the time it spent unseen moves nothing. A left click on it pushes the nearby particles away.
class ParticleField : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QColor color READ color CONSTANT)
    Q_PROPERTY(bool running READ isRunning NOTIFY runningChanged)
public:
    // Monotonic nanoseconds.
    using Clock = std::function<qint64()>;

    // A frame that arrives later than this after the previous one (the window was stalled or
    // not exposed) moves the particles as if only this much time had passed.
    static constexpr double maxFrameSeconds = 0.25;
    // With the software renderer every frame is painted on the CPU, so the particles move at
    // most this often there (15 frames a second): at no more than 30 pixels a second on an
    // axis, a step is two pixels at the most, drawn at its fractional position. On a GPU they
    // move with every displayed frame.
    static constexpr int softwareFrameIntervalMs = 66;

    explicit ParticleField(QQuickItem* parent = nullptr);

    QColor color() const;
    bool isRunning() const { return m_running; }

    const ParticleSystem& system() const { return m_system; }
    // Frames that moved the particles, and scene graph updates of this item.
    quint64 frameCount() const { return m_frameCount; }
    quint64 paintCount() const { return m_paintCount; }

Q_SIGNALS:
    void runningChanged();

protected:
    QSGNode* updatePaintNode(QSGNode* oldNode, UpdatePaintNodeData* data) override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Tests and the screenshots tool set the frame clock and the particles through this seam;
    // nothing else may.
    friend struct ParticleFieldSeam;
    ParticleSystem& mutableSystem() { return m_system; }
    void setClock(Clock clock);

    void watchWindow(QQuickWindow* window);
    void updateRunning();
    void advanceFrame();
    void onAfterAnimating();
    bool drawsInSoftware() const;

    ParticleSystem m_system;
    Clock m_clock;
    qint64 m_lastFrameNs = -1; // -1: the next frame is the first since the field started
    bool m_running = false;
    quint64 m_frameCount = 0;
    quint64 m_paintCount = 0;
    std::vector<QMetaObject::Connection> m_windowConnections;
    QPointer<QQuickWindow> m_watchedWindow; // whose expose events are watched
    QTimer m_softwareFrameTimer; // paces the frames under the software renderer
};

} // namespace tessaly
