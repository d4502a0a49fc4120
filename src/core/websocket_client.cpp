/*
 * Drives one client WebSocket connection through its states: Connecting, Open, Closing when our
 * side closes first, and Ended. Bytes from the socket go to the handshake reader until it accepts,
 * then to the frame reader, whose messages become signals or replies. Ends and failures meet in
 * finish(), which takes effect once and emits ended(); the destructor bypasses it and emits
 * nothing. One timer serves two limits in turn, first the handshake and later the wait for the
 * peer's close.
 */
#include "websocket_client.h"

#include "client_connection.h"
#include "secret_wipe.h"

#include <algorithm>
#include <QPointer>

namespace tessaly {

using websocket::Opcode;

WebSocketClient::WebSocketClient(QObject* parent) : QObject(parent) {
    m_limitTimer.setSingleShot(true);
    // One handler serves both limits: while connecting it gives up on the handshake, while closing
    // it stops waiting for the peer's close.
    QObject::connect(&m_limitTimer, &QTimer::timeout, this, [this] { finish(false); });
}

WebSocketClient::~WebSocketClient() {
    for (auto& header : m_headers) {
        wipe(header.second);
    }
    if (!m_socket) {
        return;
    }
    // Disconnected first, so that nothing the socket emits during the flush or its deletion calls
    // back into a client being destroyed.
    QObject::disconnect(m_socket, nullptr, this, nullptr);
    if (m_state == State::Open) {
        send(Opcode::Close, {});
    }
    // Hand what is still buffered (a TLS connection's records) to the system before it goes.
    m_socket->flush();
    delete m_socket;
}

void WebSocketClient::open(const QUrl& url, HttpHeaders headers, const std::optional<QSslConfiguration>& tls) {
    Q_ASSERT(m_state == State::Idle);
    m_url = url;
    m_headers = std::move(headers);
    m_state = State::Connecting;
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != u"ws" && scheme != u"wss")) {
        // Deferred to the event loop, so that for a URL refused here ended() comes only after
        // open() has returned.
        QTimer::singleShot(0, this, [this] { finish(false); });
        return;
    }
    const bool secure = scheme == u"wss";
    // A missing configuration means a plain connection, so wss without `tls` passes a default
    // configuration rather than nullopt.
    m_socket = new ClientConnection(secure ? std::optional(tls.value_or(QSslConfiguration())) : std::nullopt, this);
    QObject::connect(m_socket, &ClientConnection::ready, this, &WebSocketClient::sendHandshake);
    QObject::connect(m_socket, &ClientConnection::readyRead, this, &WebSocketClient::readMore);
    QObject::connect(m_socket, &ClientConnection::peerClosed, this, [this] {
        // Bytes that arrived together with the close are still read.
        readMore();
        finish(false);
    });
    QObject::connect(m_socket, &ClientConnection::failed, this, [this] {
        // Once the handshake is out, bytes that came before the error are still read.
        if (m_handshake || m_state != State::Connecting) {
            readMore();
        }
        finish(false);
    });
    // Started before connecting, so the one limit covers the connection setup as well as the wait
    // for the HTTP answer.
    m_limitTimer.start(m_handshakeLimit);
    m_socket->connectTo(url, secure ? 443 : 80);
}

void WebSocketClient::sendHandshake() {
    if (m_state != State::Connecting) {
        return;
    }
    QByteArray key = websocket::newHandshakeKey();
    // The reader needs the key to check the answer, so it gets it before the key is moved into the
    // headers. Its presence also tells readMore() that the request is under way.
    m_handshake.emplace(key);
    HttpHeaders headers{{"Upgrade", "websocket"},
                        {"Connection", "Upgrade"},
                        {"Sec-WebSocket-Key", std::move(key)},
                        {"Sec-WebSocket-Version", "13"}};
    // Moved, not copied: a shared value could not be wiped in place.
    for (auto& header : m_headers) {
        headers.append(std::move(header));
    }
    m_headers.clear();
    const int defaultPort = m_url.scheme().toLower() == u"wss" ? 443 : 80;
    QByteArray request = httpRequestHead("GET", m_url, defaultPort, headers, 2);
    request.append("\r\n");
    for (auto& header : headers) {
        wipe(header.second);
    }
    m_socket->write(request);
    // The request repeats the header values, so wiping `headers` alone would leave them in this
    // buffer.
    wipe(request);
}

void WebSocketClient::readMore() {
    if (!m_socket || m_state == State::Ended || m_state == State::Idle) {
        return;
    }
    // Slots on opened() or textReceived() may delete this client; after either signal no member
    // may be touched until this pointer has been checked.
    const QPointer<WebSocketClient> self(this);
    QByteArray bytes = m_socket->readAll();
    const WipeOnExit wipeBytes(bytes);
    if (m_state == State::Connecting) {
        if (!m_handshake) {
            finish(false); // the service spoke before it was asked
            return;
        }
        switch (m_handshake->read(bytes)) {
        case websocket::HandshakeReader::Progress::More:
            break;
        case websocket::HandshakeReader::Progress::Refused:
            finish(false);
            return;
        case websocket::HandshakeReader::Progress::Accepted:
            m_limitTimer.stop();
            m_state = State::Open;
            // Frames can arrive in the same read as the handshake answer. They are taken before
            // reset() destroys the reader that holds them.
            m_frames.append(m_handshake->takeRest());
            m_handshake.reset();
            Q_EMIT opened();
            if (!self) {
                return;
            }
            readFrames();
            break;
        }
    } else {
        m_frames.append(bytes);
        readFrames();
    }
    // Checked after the frames are read, so a Close among the last bytes is answered and ends
    // gracefully instead of being cut off by this abort.
    if (self && m_socket && m_state != State::Ended && m_socket->readTheEnd()) {
        finish(false);
    }
}

void WebSocketClient::readFrames() {
    const QPointer<WebSocketClient> self(this);
    // Tested again for each message, since a slot may have closed, aborted or deleted the client.
    // While Closing, frames are still read to find the peer's Close, but texts and pings are
    // dropped.
    while (self && (m_state == State::Open || m_state == State::Closing)) {
        std::optional<websocket::FrameReader::Message> message = m_frames.next();
        if (!message) {
            // No message means either that more bytes are needed or that the stream is broken;
            // only failure() tells the two apart.
            if (m_frames.failure() != websocket::FrameReader::Failure::None) {
                failConnection(websocket::FrameReader::closeCodeFor(m_frames.failure()));
            }
            return;
        }
        switch (message->opcode) {
        case Opcode::Text:
            if (m_state == State::Open) {
                Q_EMIT textReceived(message->text);
            }
            break;
        case Opcode::Ping:
            if (m_state == State::Open) {
                send(Opcode::Pong, message->payload);
            }
            break;
        case Opcode::Close:
            // In Closing our own Close is already out, so no second one is sent. A payload of 03
            // E8 followed by a reason is answered with just 03 E8.
            if (m_state == State::Open) {
                // Answered with the status code it carried, if any.
                send(Opcode::Close, QByteArrayView(message->payload).first(std::min<qsizetype>(2, message->payload.size())));
            }
            finish(true);
            return;
        case Opcode::Pong:
        case Opcode::Continuation:
        case Opcode::Binary:
            break;
        }
    }
}

void WebSocketClient::send(Opcode opcode, QByteArrayView payload) {
    m_socket->write(websocket::clientFrame(opcode, payload));
}

void WebSocketClient::failConnection(websocket::CloseCode code) {
    if (m_state == State::Open) {
        const auto value = static_cast<quint16>(code);
        // The status goes out high byte first: 1002, which is 0x03EA, becomes 03 EA.
        const char status[2] = {static_cast<char>(value >> 8), static_cast<char>(value & 0xff)};
        send(Opcode::Close, QByteArrayView(status, 2));
    }
    finish(true);
}

void WebSocketClient::close() {
    switch (m_state) {
    case State::Idle:
    case State::Connecting:
        finish(false);
        return;
    case State::Open:
        send(Opcode::Close, {});
        m_state = State::Closing;
        m_limitTimer.start(closeLimit);
        return;
    case State::Closing:
    case State::Ended:
        return;
    }
}

void WebSocketClient::abort() {
    finish(false);
}

void WebSocketClient::finish(bool graceful) {
    if (m_state == State::Ended) {
        return;
    }
    // Set before anything else, so that a nested call, such as abort() from a slot on ended(),
    // returns at the check above.
    m_state = State::Ended;
    m_limitTimer.stop();
    for (auto& header : m_headers) {
        wipe(header.second);
    }
    m_headers.clear();
    if (m_socket) {
        QObject::disconnect(m_socket, nullptr, this, nullptr);
        if (graceful) {
            // Lets the connection send what it still holds, our close among it, before closing.
            m_socket->close();
        } else {
            m_socket->abort();
        }
    }
    // Kept last because a slot may delete this client. The socket object itself stays until the
    // destructor.
    Q_EMIT ended();
}

} // namespace tessaly
