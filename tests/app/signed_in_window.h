#pragma once

// The real root window offscreen, for the tests of the signed-in screens: loading it, finding
// items by objectName (popups included) and clicking them.

#include <app_config.h>
#include <optional>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTcpServer>
#include <QTest>
#include <records.h>
#include <storage.h>

namespace tessaly::test {

inline const QUrl rootUrl(QStringLiteral("qrc:/qt/qml/Tessaly/qml/shell/MyApp.qml"));

// A loopback address where nothing listens: the port of a server that was closed again.
inline QString closedLoopbackUrl() {
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0)) {
        return {};
    }
    const quint16 port = server.serverPort();
    server.close();
    return QStringLiteral("http://127.0.0.1:") + QString::number(port);
}

// Bytes 0..31, for calls that never reach a peer.
inline const QString unusedTransportKey = QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");

inline void pointServiceAtNothing() {
    AppConfig config;
    config.serviceBaseUrl = closedLoopbackUrl();
    config.transportKey = unusedTransportKey;
    AppConfig::setCurrent(config);
}

inline VaultPtr makeVault(const QString& id, const QString& name, const QString& passwordHash = {},
                          bool shared = false, VaultIcon icon = VaultIcon::LockOutline) {
    auto vault = std::make_shared<Vault>();
    vault->id = id;
    vault->ownerId = QStringLiteral("user-1");
    vault->icon = icon;
    vault->vaultPassword = passwordHash;
    vault->name.set(name);
    vault->share.set(shared);
    return vault;
}

inline VaultEntryPtr makeEntry(const QString& id, const QString& name,
                               const QString& username = QStringLiteral("user"), const QString& url = {},
                               const QString& notes = {},
                               const QString& password = QStringLiteral("secret")) {
    auto entry = std::make_shared<VaultEntry>();
    entry->id = id;
    entry->name.set(name);
    entry->username.set(username);
    entry->password.set(password);
    entry->url.set(url);
    entry->notes.set(notes);
    return entry;
}

inline SharedVaultPtr makeSharedVault(const QString& id, const QString& shareId, const QString& name,
                                      const QString& passwordHash = {}, VaultIcon icon = VaultIcon::VpnKey) {
    auto vault = std::make_shared<SharedVault>();
    vault->id = id;
    vault->shareId = shareId;
    vault->ownerId = QStringLiteral("user-2");
    vault->icon = icon;
    vault->vaultPassword = passwordHash;
    vault->name.set(name);
    vault->share.set(true);
    return vault;
}

class RootWindow {
public:
    bool load() {
        // As main() does: Qt 6.4 does not search the module's resource prefix by itself.
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        engine.load(rootUrl);
        if (engine.rootObjects().isEmpty()) {
            return false;
        }
        window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
        stack = window ? window->findChild<QObject*>(QStringLiteral("pageStack")) : nullptr;
        return window && stack && QTest::qWaitForWindowExposed(window);
    }

    int depth() const { return stack->property("depth").toInt(); }
    QQuickItem* currentPage() const { return stack->property("currentItem").value<QQuickItem*>(); }

    // The first object of that name under the window, in items and popups alike; with
    // `visibleOnly`, items that are not shown are passed over.
    QObject* find(const QString& name, bool visibleOnly = true) const {
        return search(top(), name, visibleOnly);
    }
    QQuickItem* item(const QString& name, bool visibleOnly = true) const {
        return qobject_cast<QQuickItem*>(find(name, visibleOnly));
    }

    // Every shown item whose objectName starts with `prefix`.
    QList<QQuickItem*> itemsStartingWith(const QString& prefix) const {
        QList<QQuickItem*> out;
        collect(top(), prefix, out);
        return out;
    }

    // A left click in the middle of the item, as the person would make it.
    void click(QQuickItem* target) const {
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    }

    // Types into the focused item, key by key.
    void type(const QString& text) const {
        for (const QChar c : text) {
            QTest::keyClick(window, c.toLatin1());
        }
    }

    QQmlApplicationEngine engine;
    QQuickWindow* window = nullptr;
    QObject* stack = nullptr;

private:
    // The window's topmost item, above the pages and the popup layer.
    QQuickItem* top() const {
        QQuickItem* item = window->contentItem();
        while (item->parentItem()) {
            item = item->parentItem();
        }
        return item;
    }

    static bool shown(QQuickItem* item) { return item->isVisible() && item->opacity() > 0; }

    static QObject* search(QObject* node, const QString& name, bool visibleOnly) {
        if (!node) {
            return nullptr;
        }
        auto* asItem = qobject_cast<QQuickItem*>(node);
        if (asItem && visibleOnly && !shown(asItem)) {
            return nullptr;
        }
        if (node->objectName() == name) {
            return node;
        }
        if (asItem) {
            for (QQuickItem* child : asItem->childItems()) {
                if (QObject* found = search(child, name, visibleOnly)) {
                    return found;
                }
            }
        }
        for (QObject* child : node->children()) {
            if (qobject_cast<QQuickItem*>(child)) {
                continue; // reached through childItems, where visibility is known
            }
            if (QObject* found = search(child, name, visibleOnly)) {
                return found;
            }
        }
        return nullptr;
    }

    static void collect(QQuickItem* item, const QString& prefix, QList<QQuickItem*>& out) {
        if (!item || !shown(item)) {
            return;
        }
        if (item->objectName().startsWith(prefix)) {
            out.append(item);
        }
        for (QQuickItem* child : item->childItems()) {
            collect(child, prefix, out);
        }
    }
};

} // namespace tessaly::test
