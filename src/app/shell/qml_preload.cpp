/*
 * Starts one asynchronous compile per URL and holds the components until it is destroyed.
 */
#include "shell/qml_preload.h"

#include <QQmlComponent>
#include <QQmlEngine>

namespace tessaly {

QmlPreload::QmlPreload(QQmlEngine& engine, const QList<QUrl>& urls) {
    for (const QUrl& url : urls) {
        m_components.push_back(std::make_unique<QQmlComponent>(&engine));
        m_components.back()->loadUrl(url, QQmlComponent::Asynchronous);
    }
}

// Defined here because deleting the components needs their complete type.
QmlPreload::~QmlPreload() = default;

} // namespace tessaly
