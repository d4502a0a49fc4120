#pragma once

#include <memory>
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <utility>

class QTcpSocket;
class QWebSocket;
class QWebSocketServer;

namespace tessaly::test {

// One opening handshake as it arrived: header names as spelled on the wire, in their order.
struct WsHandshake {
    QByteArray method;
    QByteArray target; // the request target as sent, still percent-encoded
    QList<std::pair<QByteArray, QByteArray>> headers;

    QList<QByteArray> names() const;
    // Names compare case-insensitively; value() is the first match, empty when absent.
    bool has(const QByteArray& name) const;
    QByteArray value(const QByteArray& name) const;
};

// A WebSocket service on loopback for tests. It reads each opening handshake itself before
// handing the connection to QWebSocketServer, so tests see the request exactly as sent.
class WsPeer : public QObject {
    Q_OBJECT

public:
    explicit WsPeer(QObject* parent = nullptr);
    ~WsPeer() override;

    // Serves TLS (wss) with this configuration; set it before listen().
    void setSslConfiguration(const QSslConfiguration& configuration);
    // Port 0 picks a free port the first time and reuses it afterwards.
    bool listen(quint16 port = 0);
    // Closes the listening port: new connections are refused; open ones stay.
    void stopListening();
    bool isListening() const;
    quint16 port() const { return m_port; }
    // "http://127.0.0.1:<port>", or https:// when serving TLS.
    QString baseUrl() const;

    // Answers each handshake with 401 and closes; the request is still recorded.
    void setRefuseHandshakes(bool refuse) { m_refuse = refuse; }
    // Reads and records each handshake, then closes the connection without any answer.
    void setCloseHandshakesUnanswered(bool close) { m_closeUnanswered = close; }

    const QList<WsHandshake>& handshakes() const { return m_handshakes; }
    int openConnectionCount() const { return static_cast<int>(m_open.size()); }
    int closedConnectionCount() const { return m_closed; }
    // Whether the connection that ended last was closed with a close frame from the client,
    // rather than dropped.
    bool lastClosedByClientFrame() const { return m_lastClosedByClientFrame; }
    // Connections whose TLS handshake failed before any request arrived.
    int tlsFailureCount() const { return m_tlsFailures; }

    // Sends one text frame on every open connection.
    void sendText(const QString& text);
    // Closes every open connection from the service side with a normal close.
    void closeConnections();

Q_SIGNALS:
    void handshakeRecorded();
    void connectionOpened();
    void connectionClosed();

private:
    class Listener;

    void onIncoming();
    void tryReadHandshake(QTcpSocket* socket);
    void onUpgraded();

    std::unique_ptr<Listener> m_listener;
    QWebSocketServer* m_server = nullptr;
    QSslConfiguration m_ssl;
    bool m_secure = false;
    bool m_refuse = false;
    bool m_closeUnanswered = false;
    quint16 m_port = 0;
    QList<WsHandshake> m_handshakes;
    QList<QWebSocket*> m_open;
    int m_closed = 0;
    bool m_lastClosedByClientFrame = false;
    int m_tlsFailures = 0;
};

} // namespace tessaly::test
