#pragma once

#include <optional>
#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <utility>

// The client side of the WebSocket protocol (RFC 6455) without a socket: the opening handshake's
// key and answer check, the frames a client sends, and the reading of the frames a service
// sends. Knows nothing of connections, so every byte sequence can be tried on it.
namespace tessaly::websocket {

enum class Opcode : quint8 { Continuation = 0x0, Text = 0x1, Binary = 0x2, Close = 0x8, Ping = 0x9, Pong = 0xa };

// Status codes sent in a close frame when the client fails the connection.
enum class CloseCode : quint16 { ProtocolError = 1002, InvalidText = 1007, TooBig = 1009 };

// A fresh Sec-WebSocket-Key: 16 random bytes in Base64.
QByteArray newHandshakeKey();
// The Sec-WebSocket-Accept value a service must answer to `key`.
QByteArray acceptFor(QByteArrayView key);

// Reads the service's answer to the opening handshake.
class HandshakeReader {
public:
    static constexpr qsizetype maxHeadBytes = 16 * 1024;
    enum class Progress { More, Accepted, Refused };

    explicit HandshakeReader(QByteArray key) : m_key(std::move(key)) {}

    // Accepted once a whole head has arrived that upgrades the connection for this key: status
    // 101, "Upgrade: websocket", "Connection" naming upgrade, the matching accept value, and no
    // extension or subprotocol (none was asked for). Anything else, or a head past the limit,
    // is Refused. Once decided, it takes nothing more.
    Progress read(QByteArrayView bytes);
    // The bytes that followed the head: the start of the first frames.
    QByteArray takeRest() { return std::exchange(m_rest, {}); }

private:
    Progress check(QByteArrayView head) const;

    QByteArray m_key;
    QByteArray m_buffer;
    QByteArray m_rest;
    std::optional<Progress> m_done;
};

// One frame from the client: masked with a fresh random key, as every client frame must be.
QByteArray clientFrame(Opcode opcode, QByteArrayView payload);

// Reads the frames a service sends and gives back whole messages: text messages reassembled from
// their fragments and checked to be UTF-8, and each control frame. Binary messages are read and
// dropped: the service has none to send.
class FrameReader {
public:
    // A sync event carries a whole vault, as large as the largest listing the REST client takes.
    static constexpr qsizetype defaultMaxMessageBytes = 64 * 1024 * 1024;

    enum class Failure {
        None,
        Protocol,    // masked, reserved bits, an unknown opcode, a broken fragment order, a bad control frame
        InvalidText, // a text message that is not UTF-8
        TooBig,      // a message past the limit
    };

    struct Message {
        Opcode opcode; // Text, Close, Ping or Pong
        QString text;  // Text
        QByteArray payload; // control frames
    };

    explicit FrameReader(qsizetype maxMessageBytes = defaultMaxMessageBytes) : m_maxMessageBytes(maxMessageBytes) {}

    void append(QByteArrayView bytes);
    // The next whole message; nullopt when more bytes are needed or the reading has failed.
    std::optional<Message> next();
    Failure failure() const { return m_failure; }
    static CloseCode closeCodeFor(Failure failure);

private:
    std::optional<Message> fail(Failure failure);

    qsizetype m_maxMessageBytes;
    QByteArray m_buffer;
    qsizetype m_pos = 0; // the first byte not yet read
    bool m_inMessage = false;
    bool m_messageIsText = false;
    qsizetype m_messageBytes = 0;
    QByteArray m_message;
    Failure m_failure = Failure::None;
};

} // namespace tessaly::websocket
