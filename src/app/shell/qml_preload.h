#pragma once

#include <memory>
#include <QList>
#include <QUrl>
#include <vector>

class QQmlComponent;
class QQmlEngine;

namespace tessaly {

// Starts compiling QML files on the engine's loader thread and keeps them in the engine's
// type cache while it lives, so that a later synchronous load of the same URLs (the root, the
// first page) finds them compiled or waits for the compile already under way instead of
// starting it then. Creates nothing: objects are still made when the start-up gets there.
class QmlPreload {
public:
    QmlPreload(QQmlEngine& engine, const QList<QUrl>& urls);
    ~QmlPreload();
    QmlPreload(const QmlPreload&) = delete;
    QmlPreload& operator=(const QmlPreload&) = delete;

private:
    std::vector<std::unique_ptr<QQmlComponent>> m_components;
};

} // namespace tessaly
