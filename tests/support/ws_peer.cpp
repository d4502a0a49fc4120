/*
 * Runs a WebSocket service on loopback that records each opening handshake before the upgrade. The
 * listener hands connections to onIncoming(), and tryReadHandshake() waits for the whole request
 * head, records it and then closes, refuses or passes on the socket. Sockets that QWebSocketServer
 * has upgraded reach onUpgraded() and stay in m_open until they disconnect. All of this is driven
 * by signals, so a test has to run the event loop for anything to happen.
 */
#include "ws_peer.h"

#include <QHostAddress>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

namespace tessaly::test {

namespace {

// Limits what one peek copies; the blank line that ends the head has to lie within these 65,536
// bytes to be found.
constexpr qint64 maxHandshakeBytes = 64 * 1024;

} // namespace

// A header sent twice appears twice.
QList<QByteArray> WsHandshake::names() const {
    QList<QByteArray> result;
    for (const auto& header : headers) {
        result.append(header.first);
    }
    return result;
}

// Tells a header sent with an empty value from an absent one, which value() returns alike.
bool WsHandshake::has(const QByteArray& name) const {
    for (const auto& header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

QByteArray WsHandshake::value(const QByteArray& name) const {
    for (const auto& header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
            return header.second;
        }
    }
    return {};
}

// Accepts plain TCP, or TLS when a configuration is given; the TLS handshake runs before
// the peer reads anything.
class WsPeer::Listener : public QTcpServer {
public:
    // listen() copies both fields from the peer, so later changes there wait for the next
    // listen().
    bool secure = false;
    QSslConfiguration ssl;

protected:
    void incomingConnection(qintptr descriptor) override {
        if (!secure) {
            QTcpServer::incomingConnection(descriptor);
            return;
        }
        auto* socket = new QSslSocket(this);
        // On failure the socket was never queued and nobody else would free it.
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        socket->setSslConfiguration(ssl);
        // Only starts the TLS handshake, which finishes in the event loop; the socket is queued
        // while still unencrypted.
        socket->startServerEncryption();
        addPendingConnection(socket);
    }
};

// The server is NonSecureMode even for wss: the listener does the TLS part, and m_server never
// listens but gets its sockets through handleConnection().
WsPeer::WsPeer(QObject* parent)
    : QObject(parent), m_listener(std::make_unique<Listener>()),
      m_server(
          new QWebSocketServer(QStringLiteral("tessaly-test-peer"), QWebSocketServer::NonSecureMode, this)) {
    QObject::connect(m_listener.get(), &QTcpServer::newConnection, this, &WsPeer::onIncoming);
    QObject::connect(m_server, &QWebSocketServer::newConnection, this, &WsPeer::onUpgraded);
}

WsPeer::~WsPeer() {
    // Upgraded sockets first: they hold the TCP sockets that the server and listener handed out.
    const auto open = m_open;
    m_open.clear();
    for (QWebSocket* socket : open) {
        // Must come before abort(), whose disconnected signal would otherwise run the slot from
        // onUpgraded(), count a close and schedule a second deletion.
        QObject::disconnect(socket, nullptr, this, nullptr);
        socket->abort();
        delete socket;
    }
    // Deleted by hand because the QObject parent would do it only after m_listener is gone.
    delete m_server;
    m_server = nullptr;
    m_listener.reset();
}

void WsPeer::setSslConfiguration(const QSslConfiguration& configuration) {
    m_ssl = configuration;
    m_secure = true;
}

bool WsPeer::listen(quint16 port) {
    m_listener->secure = m_secure;
    m_listener->ssl = m_ssl;
    // If the first call got port 40001, a plain listen() after stopListening() asks for 40001
    // again, so baseUrl() stays valid.
    if (!m_listener->listen(QHostAddress::LocalHost, port != 0 ? port : m_port)) {
        return false;
    }
    m_port = m_listener->serverPort();
    return true;
}

void WsPeer::stopListening() {
    m_listener->close();
}

bool WsPeer::isListening() const {
    return m_listener->isListening();
}

QString WsPeer::baseUrl() const {
    return (m_secure ? QStringLiteral("https://127.0.0.1:") : QStringLiteral("http://127.0.0.1:")) +
           QString::number(m_port);
}

void WsPeer::onIncoming() {
    while (m_listener->hasPendingConnections()) {
        QTcpSocket* socket = m_listener->nextPendingConnection();
        socket->setProperty("handshakeRead", false);
        QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] { tryReadHandshake(socket); });
        QObject::connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            if (!socket->property("handshakeRead").toBool()) {
                auto* ssl = qobject_cast<QSslSocket*>(socket);
                // Counts only TLS sockets that never became encrypted; a client that leaves after
                // a good TLS handshake but before its request is not a TLS failure.
                if (ssl && !ssl->isEncrypted()) {
                    ++m_tlsFailures;
                }
            }
            socket->deleteLater();
        });
        // Bytes may have arrived before readyRead was connected, and no further signal is certain
        // to come for them.
        tryReadHandshake(socket);
    }
}

void WsPeer::tryReadHandshake(QTcpSocket* socket) {
    // Peek only: QWebSocketServer reads the same bytes again when it takes the socket over.
    const QByteArray head = socket->peek(maxHandshakeBytes);
    const qsizetype end = head.indexOf("\r\n\r\n");
    // The head is incomplete. Peeking left the bytes in place, so the next readyRead sees them
    // again from the start.
    if (end < 0) {
        return;
    }
    // Removes both slots from onIncoming(), so the request is recorded once; from here each branch
    // settles who deletes the socket.
    QObject::disconnect(socket, nullptr, this, nullptr);
    socket->setProperty("handshakeRead", true);

    WsHandshake handshake;
    const QList<QByteArray> lines = head.left(end).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    handshake.method = requestLine.value(0);
    handshake.target = requestLine.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0) {
            handshake.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
        }
    }
    m_handshakes.append(handshake);

    // Closing unanswered wins when both settings are on.
    if (m_closeUnanswered) {
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        socket->disconnectFromHost();
    } else if (m_refuse) {
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        socket->write("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        // Closes only after the pending 401 has been written out.
        socket->disconnectFromHost();
    } else {
        socket->setParent(m_server);
        m_server->handleConnection(socket);
    }
    Q_EMIT handshakeRecorded();
}

void WsPeer::onUpgraded() {
    while (m_server->hasPendingConnections()) {
        QWebSocket* socket = m_server->nextPendingConnection();
        m_open.append(socket);
        // aboutToClose fires when a close frame arrives, or when this side closes first.
        QObject::connect(socket, &QWebSocket::aboutToClose, this, [socket] {
            if (!socket->property("serviceClosing").toBool()) {
                socket->setProperty("clientCloseFrame", true);
            }
        });
        QObject::connect(socket, &QWebSocket::disconnected, this, [this, socket] {
            m_open.removeAll(socket);
            ++m_closed;
            m_lastClosedByClientFrame = socket->property("clientCloseFrame").toBool();
            // Deferred because this slot runs inside the socket's own signal.
            socket->deleteLater();
            Q_EMIT connectionClosed();
        });
        Q_EMIT connectionOpened();
    }
}

void WsPeer::sendText(const QString& text) {
    for (QWebSocket* socket : std::as_const(m_open)) {
        socket->sendTextMessage(text);
    }
}

void WsPeer::closeConnections() {
    // Iterates over a copy, since a disconnect during close() removes the socket from m_open.
    const auto open = m_open;
    for (QWebSocket* socket : open) {
        // Set before close(), which emits aboutToClose; the slot there would otherwise take this
        // for a close by the client.
        socket->setProperty("serviceClosing", true);
        socket->close();
    }
}

} // namespace tessaly::test
