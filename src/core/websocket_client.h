#pragma once

#include "http_exchange.h"
#include "websocket_frames.h"

#include <chrono>
#include <optional>
#include <QObject>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

namespace tessaly {

class ClientConnection;

// One receive-only WebSocket connection (the client side of RFC 6455) on a socket of our own.
// The opening handshake, which carries the caller's headers (a bearer token among them), is
// built in one buffer that is written once and wiped at once: no copy of it is left to a library
// that would free it unwiped (see ClientConnection, plain or TLS).
//
// Text messages are handed on as they complete; a ping is answered with a pong; a close from
// the service is answered with a close and ends the connection. Anything that breaks the
// protocol fails the connection with a close frame naming why.
class WebSocketClient : public QObject {
    Q_OBJECT

public:
    enum class State { Idle, Connecting, Open, Closing, Ended };

    static constexpr std::chrono::milliseconds defaultHandshakeLimit{15'000};
    // How long a close we sent waits for the service's close before the connection is dropped.
    static constexpr std::chrono::milliseconds closeLimit{5'000};

    explicit WebSocketClient(QObject* parent = nullptr);
    ~WebSocketClient() override;

    // Connects to a ws:// or wss:// URL and sends the opening handshake with `headers` after
    // the protocol's own, in their order; their values are wiped once written. For wss:// the
    // peer must chain to the CA certificates of `tls` (nullopt or none listed: the system's). Call once.
    void open(const QUrl& url, HttpHeaders headers, const std::optional<QSslConfiguration>& tls = std::nullopt);
    // A normal close without a status code; before the handshake has completed, an abort.
    void close();
    // Drops the connection at once.
    void abort();

    State state() const { return m_state; }
    void setHandshakeLimit(std::chrono::milliseconds limit) { m_handshakeLimit = limit; }
    void setMaxMessageBytes(qsizetype bytes) { m_frames = websocket::FrameReader(bytes); }

Q_SIGNALS:
    void opened();
    void textReceived(const QString& text);
    // Exactly once per open(), for every way the connection ends, a failed connect included.
    // It may come from inside close() or abort().
    void ended();

private:
    void sendHandshake();
    void readMore();
    void readFrames();
    void send(websocket::Opcode opcode, QByteArrayView payload);
    void failConnection(websocket::CloseCode code);
    void finish(bool graceful);

    QUrl m_url;
    HttpHeaders m_headers;
    ClientConnection* m_socket = nullptr;
    State m_state = State::Idle;
    std::optional<websocket::HandshakeReader> m_handshake;
    websocket::FrameReader m_frames;
    std::chrono::milliseconds m_handshakeLimit = defaultHandshakeLimit;
    QTimer m_limitTimer;
};

} // namespace tessaly
