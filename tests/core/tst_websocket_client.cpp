/*
 * Exercises a WebSocket client on two levels: the handshake and frame functions are fed bytes
 * directly, and WebSocketClient is run over loopback TCP against a hand-written peer. One set of
 * helpers builds server frames, another takes apart what the client wrote, and readAll turns a
 * reader's messages into strings that can be compared with a table row. The connection tests share
 * one order: listen, open, wait for the request head, answer with the accept value computed from
 * the key in that head, then exchange frames. Both readers get their input whole and in single
 * bytes, because the outcome must not depend on where a read happens to end.
 */
#include <core/websocket_client.h>
#include <core/websocket_frames.h>

#include <memory>
#include <optional>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

using namespace tessaly;
using namespace tessaly::websocket;
using namespace Qt::StringLiterals;

namespace {

// An upper bound, not a delay: the waits return as soon as their condition holds, so only a
// failing test takes this long.
constexpr int waitMs = 10'000;

// A server frame as the service writes it: unmasked unless a mask is given.
QByteArray serverFrame(quint8 first, QByteArray payload, std::optional<QByteArray> mask = std::nullopt,
                       int lengthBytes = 0) {
    QByteArray frame(1, static_cast<char>(first));
    // Unsigned and 64 bits wide, so that the shift by 56 for the first of eight length bytes is
    // well defined.
    const auto size = static_cast<quint64>(payload.size());
    const char maskBit = mask ? char(0x80) : char(0);
    if (lengthBytes == 0) {
        // Zero means the shortest form: 125 bytes take one length byte, 126 to 65535 take two,
        // 65536 takes eight. A caller that passes a width can force a form longer than needed,
        // which the reader must reject.
        lengthBytes = size < 126 ? 1 : size <= 0xffff ? 2 : 8;
    }
    if (lengthBytes == 1) {
        frame.append(static_cast<char>(maskBit | static_cast<char>(size)));
    } else {
        // The 7-bit field holds a marker here instead of a length: 126 announces two length bytes,
        // 127 announces eight.
        frame.append(static_cast<char>(maskBit | (lengthBytes == 2 ? 126 : 127)));
        // Most significant byte first, so 300 in two bytes becomes 0x01 0x2c.
        for (int i = lengthBytes - 1; i >= 0; --i) {
            frame.append(static_cast<char>((size >> (8 * i)) & 0xff));
        }
    }
    // The key goes out before the payload it masks. The payload is a by-value parameter, so
    // masking it in place leaves the caller's bytes alone.
    if (mask) {
        frame.append(*mask);
        for (qsizetype i = 0; i < payload.size(); ++i) {
            payload[i] = static_cast<char>(payload[i] ^ mask->at(i % 4));
        }
    }
    return frame + payload;
}

// 0x81 is the final-frame bit plus opcode 1. Without that bit (0x01) the message stays open and
// has to be finished by continuation frames.
QByteArray text(const QByteArray& payload, bool fin = true) {
    return serverFrame(fin ? 0x81 : 0x01, payload);
}
// Opcode 0 carries on the message that an earlier unfinished frame opened; it does not say itself
// whether that was text or binary.
QByteArray continuation(const QByteArray& payload, bool fin = true) {
    return serverFrame(fin ? 0x80 : 0x00, payload);
}

// What the reader made of the bytes: one line per message, then how it ended.
QStringList readAll(FrameReader& reader) {
    // Drains the reader until next() has nothing to give. That happens both when bytes are still
    // lacking and after a failure, so callers look at failure() as well.
    QStringList out;
    while (auto message = reader.next()) {
        switch (message->opcode) {
        case Opcode::Text:
            out << u"text:"_s + message->text;
            break;
        case Opcode::Ping:
            // Control payloads are arbitrary bytes; hex keeps them printable and exact, as in
            // close:03e8.
            out << u"ping:"_s + QString::fromLatin1(message->payload.toHex());
            break;
        case Opcode::Pong:
            out << u"pong:"_s + QString::fromLatin1(message->payload.toHex());
            break;
        case Opcode::Close:
            out << u"close:"_s + QString::fromLatin1(message->payload.toHex());
            break;
        default:
            // No expected list contains this entry, so a binary message that is handed out instead
            // of dropped fails the comparison.
            out << u"other"_s;
        }
    }
    return out;
}

// One frame as it stood on the wire. Fragments are not joined, so fin and opcode can be checked
// for each frame.
struct ClientFrame {
    bool fin = false;
    quint8 opcode = 0;
    bool masked = false;
    // Left empty when the frame was not masked.
    QByteArray mask;
    QByteArray payload; // unmasked
};

// Frames a client wrote, read back; nullopt when the bytes do not hold whole frames.
std::optional<QList<ClientFrame>> clientFrames(const QByteArray& bytes) {
    QList<ClientFrame> frames;
    qsizetype at = 0;
    // Empty input skips the loop and gives an empty list, not nullopt. The rows of controlFrames
    // that expect no reply depend on that difference.
    while (at < bytes.size()) {
        // The second byte holds the mask bit and the short length, so both bytes must be there
        // before p[1] is read.
        if (bytes.size() - at < 2) {
            return std::nullopt;
        }
        const auto* p = reinterpret_cast<const uchar*>(bytes.constData() + at);
        ClientFrame frame;
        frame.fin = (p[0] & 0x80) != 0;
        frame.opcode = p[0] & 0x0f;
        frame.masked = (p[1] & 0x80) != 0;
        quint64 length = p[1] & 0x7f;
        qsizetype header = 2;
        if (length >= 126) {
            // The 7-bit values 126 and 127 are markers for a longer length field, so length is
            // reset and built again from the bytes that follow.
            const int n = length == 126 ? 2 : 8;
            if (bytes.size() - at < 2 + n) {
                return std::nullopt;
            }
            length = 0;
            for (int i = 0; i < n; ++i) {
                // Big-endian: 0x01 0x2c gives first 1, then 1 * 256 + 44 = 300.
                length = (length << 8) | p[2 + i];
            }
            header += n;
        }
        if (frame.masked) {
            // The key sits between the length field and the payload, so its position depends on
            // how long the length field was.
            frame.mask = bytes.mid(at + header, 4);
            header += 4;
        }
        if (static_cast<quint64>(bytes.size() - at - header) < length) {
            return std::nullopt;
        }
        frame.payload = bytes.mid(at + header, static_cast<qsizetype>(length));
        // XOR with the same key undoes the masking. The key index starts at 0 for each payload,
        // and the loop condition leaves unmasked payloads as they are.
        for (qsizetype i = 0; frame.masked && i < frame.payload.size(); ++i) {
            frame.payload[i] = static_cast<char>(frame.payload[i] ^ frame.mask.at(i % 4));
        }
        frames.append(frame);
        at += header + static_cast<qsizetype>(length);
    }
    return frames;
}

QByteArray answerFor(const QByteArray& key) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           acceptFor(key) + "\r\n\r\n";
}

// The service side on loopback, written by hand: it records what the client sends and writes
// whatever bytes a test gives it, one byte per write when asked, so that every read boundary
// is tried.
class RawPeer : public QObject {
public:
    // Accepts connections and collects input from slots, so nothing arrives here unless the event
    // loop runs. The waiting macros and waitForHead take care of that.
    RawPeer() {
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                // Turns off the coalescing of small writes; otherwise the bytes of a byte-by-byte
                // send could be held back and leave as one segment.
                socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
                m_socket = socket;
                // Head and frames go into the same buffer. head() and afterHead() split it at the
                // first blank line whenever they are asked.
                QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] { m_received += socket->readAll(); });
                QObject::connect(socket, &QTcpSocket::disconnected, this, [this] { m_clientGone = true; });
            }
        });
    }
    // No port is named, so the system picks a free one. url() reads it back and is therefore of
    // use only after this has succeeded.
    bool listen() { return m_server.listen(QHostAddress::LocalHost); }
    QUrl url(const QString& path) const {
        // Parsed as already encoded, so that an escape such as %2F in the path stays an escape and
        // is not read as a separator.
        return QUrl::fromEncoded("ws://127.0.0.1:" + QByteArray::number(m_server.serverPort()) + path.toUtf8());
    }

    bool waitForHead() {
        // Runs the event loop while it waits and returns false on timeout. Success also means that
        // m_socket is set, which send() and closeConnection() need.
        return QTest::qWaitFor([this] { return m_received.contains("\r\n\r\n"); }, waitMs);
    }
    // Valid only after waitForHead() has succeeded, since the offset comes from the blank line.
    // The 4 keeps the line's own end and the blank line in the head; afterHead() starts right
    // behind them.
    QByteArray head() const { return m_received.left(m_received.indexOf("\r\n\r\n") + 4); }
    // Everything after the request head.
    QByteArray afterHead() const { return m_received.mid(m_received.indexOf("\r\n\r\n") + 4); }
    // Looks a request header up by name in any case and returns the first match, or an empty array
    // when there is none. Lines are cut at the line feed, so trimmed() also removes the carriage
    // return.
    QByteArray header(const QByteArray& name) const {
        for (const QByteArray& line : head().split('\n')) {
            const qsizetype colon = line.indexOf(':');
            // The request line also passes through this loop; a line without a colon gives -1 and
            // is skipped.
            if (colon > 0 && line.left(colon).compare(name, Qt::CaseInsensitive) == 0) {
                return line.mid(colon + 1).trimmed();
            }
        }
        return {};
    }
    // Writes on the accepted connection, so the client must have connected first. The flush after
    // each write hands the bytes to the system at once instead of letting Qt gather them until the
    // event loop runs.
    void send(const QByteArray& bytes, bool byteByByte) {
        if (!byteByByte) {
            m_socket->write(bytes);
            m_socket->flush();
            return;
        }
        for (const char c : bytes) {
            m_socket->write(&c, 1);
            m_socket->flush();
        }
    }
    // Takes the key out of the received request, so it must come after waitForHead().
    void accept(bool byteByByte = false) { send(answerFor(header("Sec-WebSocket-Key")), byteByByte); }
    // Qt writes out pending data before it closes, so an answer sent just before this still
    // reaches the client.
    void closeConnection() { m_socket->disconnectFromHost(); }
    bool clientGone() const { return m_clientGone; }

private:
    QTcpServer m_server;
    // The socket belongs to the server object that accepted it. This is null until a client
    // connects and turns null again if the socket is deleted.
    QPointer<QTcpSocket> m_socket;
    // Grows for the whole life of the peer and is never trimmed, so afterHead() always gives the
    // complete list of frames since the handshake.
    QByteArray m_received;
    // Set by the socket's disconnected signal, which does not tell which side closed. The tests
    // that read it never call closeConnection(), so there it means that the client hung up.
    bool m_clientGone = false;
};

} // namespace

// Qt Test runs these slots in the order of declaration. A slot ending in _data is not a test of
// its own: it fills the table, and the test of the same name then runs once for each row.
class TestWebSocketClient : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void acceptValue();
    void handshakeKeys();
    void handshakeAnswers_data();
    void handshakeAnswers();
    void serverFrames_data();
    void serverFrames();
    void clientFramesMasked_data();
    void clientFramesMasked();

    // From here on the tests need an event loop and a RawPeer; those above call functions and
    // readers directly.
    void handshakeRequest();
    void connectOutcomes_data();
    void connectOutcomes();
    void controlFrames_data();
    void controlFrames();
    void closeFromClient();
};

// Ties acceptFor to a fixed pair. The other tests compute their expected accept values with
// acceptFor itself and could not notice if it were wrong.
void TestWebSocketClient::acceptValue() {
    // The worked example of the protocol's own description.
    QCOMPARE(acceptFor("dGhlIHNhbXBsZSBub25jZQ=="), QByteArray("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
}

void TestWebSocketClient::handshakeKeys() {
    const QByteArray first = newHandshakeKey();
    const QByteArray second = newHandshakeKey();
    // By default Qt skips characters that are not Base64; with this option they make the result
    // empty, so the size check also covers the alphabet.
    QCOMPARE(QByteArray::fromBase64(first, QByteArray::AbortOnBase64DecodingErrors).size(), 16);
    // 16 bytes fill five groups of three plus one padded group, and 6 * 4 gives 24 characters.
    QCOMPARE(first.size(), 24);
    QVERIFY(first != second);
}

void TestWebSocketClient::handshakeAnswers_data() {
    QTest::addColumn<QByteArray>("answer"); // "%ACCEPT%" stands for the right accept value
    QTest::addColumn<bool>("accepted");

    const QByteArray upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
    const QByteArray accept = "Sec-WebSocket-Accept: %ACCEPT%\r\n";
    QTest::newRow("valid") << "HTTP/1.1 101 Switching Protocols\r\n" + upgrade + accept + "\r\n" << true;
    QTest::newRow("no reason phrase") << "HTTP/1.1 101\r\n" + upgrade + accept + "\r\n" << true;
    // Several freedoms in one row: header names and the protocol name in any case, upgrade as one
    // entry of a Connection list, and an unrelated header that is passed over.
    QTest::newRow("names in other case")
        << QByteArray("HTTP/1.1 101 OK\r\nupgrade: WebSocket\r\nCONNECTION: keep-alive, upgrade\r\n"
                      "sec-websocket-accept: %ACCEPT%\r\nServer: x\r\n\r\n")
        << true;
    // Everything but the status is right, so only the status can be the cause of the refusal. The
    // rows below follow the same pattern where they can.
    QTest::newRow("status 200") << "HTTP/1.1 200 OK\r\n" + upgrade + accept + "\r\n" << false;
    QTest::newRow("status 401") << QByteArray("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n") << false;
    // Starts with the digits 101, which a mere prefix comparison would let through.
    QTest::newRow("status 1010") << "HTTP/1.1 1010\r\n" + upgrade + accept + "\r\n" << false;
    QTest::newRow("HTTP/1.0") << "HTTP/1.0 101 Switching Protocols\r\n" + upgrade + accept + "\r\n" << false;
    QTest::newRow("no Upgrade") << "HTTP/1.1 101 S\r\nConnection: Upgrade\r\n" + accept + "\r\n" << false;
    QTest::newRow("Upgrade to another protocol")
        << "HTTP/1.1 101 S\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n" + accept + "\r\n" << false;
    QTest::newRow("no Connection") << "HTTP/1.1 101 S\r\nUpgrade: websocket\r\n" + accept + "\r\n" << false;
    QTest::newRow("Connection without upgrade")
        << "HTTP/1.1 101 S\r\nUpgrade: websocket\r\nConnection: keep-alive\r\n" + accept + "\r\n" << false;
    QTest::newRow("no accept") << "HTTP/1.1 101 S\r\n" + upgrade + "\r\n" << false;
    // Has the shape of a real accept value but does not belong to the key, which is new for every
    // row.
    QTest::newRow("wrong accept")
        << "HTTP/1.1 101 S\r\n" + upgrade + "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kR5IWbC+oo4/P0=\r\n\r\n" << false;
    // Both lines carry the right value, so it is the repetition alone that is refused.
    QTest::newRow("accept twice") << "HTTP/1.1 101 S\r\n" + upgrade + accept + accept + "\r\n" << false;
    // A server may only choose what the client offered, and handshakeRequest shows that the
    // request offers neither extensions nor subprotocols.
    QTest::newRow("an extension") << "HTTP/1.1 101 S\r\n" + upgrade + accept +
                                         "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n"
                                  << false;
    QTest::newRow("a subprotocol") << "HTTP/1.1 101 S\r\n" + upgrade + accept + "Sec-WebSocket-Protocol: chat\r\n\r\n"
                                   << false;
    // The Upgrade line ends in a bare line feed while all others end in CR LF.
    QTest::newRow("line without CR") << "HTTP/1.1 101 S\r\nUpgrade: websocket\nConnection: Upgrade\r\n" + accept +
                                            "\r\n"
                                     << false;
    // A line that starts with a space continues the header before it in the old folded style, here
    // the accept value.
    QTest::newRow("folded line") << "HTTP/1.1 101 S\r\n" + upgrade + accept + " folded\r\n\r\n" << false;
    // The padding alone is as long as the limit, so the head is over it whatever the other lines
    // add up to.
    QTest::newRow("head past the limit") << "HTTP/1.1 101 S\r\n" + upgrade + accept + "X-Pad: " +
                                                QByteArray(HandshakeReader::maxHeadBytes, 'a') + "\r\n\r\n"
                                         << false;
}

void TestWebSocketClient::handshakeAnswers() {
    QFETCH(QByteArray, answer);
    QFETCH(bool, accepted);

    const QByteArray key = newHandshakeKey();
    // The table cannot hold the real value because the key is made here. Rows without the
    // placeholder stay unchanged.
    answer.replace("%ACCEPT%", acceptFor(key));
    const QByteArray frameBytes = text("hi");
    const QByteArray bytes = answer + frameBytes;
    const auto expected = accepted ? HandshakeReader::Progress::Accepted : HandshakeReader::Progress::Refused;

    // All at once, and one byte at a time.
    HandshakeReader whole(key);
    QCOMPARE(whole.read(bytes), expected);
    HandshakeReader bytewise(key);
    HandshakeReader::Progress progress = HandshakeReader::Progress::More;
    // Feeding stops at the first verdict, so a reader that has decided gets no more input. A loop
    // that runs out while still at More fails the comparison below.
    for (qsizetype i = 0; i < bytes.size() && progress == HandshakeReader::Progress::More; ++i) {
        progress = bytewise.read(QByteArrayView(bytes).sliced(i, 1));
    }
    QCOMPARE(progress, expected);
    if (accepted) {
        // The bytes after the head are the first frame, untouched.
        QCOMPARE(whole.takeRest(), frameBytes);
    }
}

void TestWebSocketClient::serverFrames_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<qsizetype>("limit");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<int>("failure"); // FrameReader::Failure

    const qsizetype big = FrameReader::defaultMaxMessageBytes;
    const auto ok = int(FrameReader::Failure::None);
    const auto protocolError = int(FrameReader::Failure::Protocol);
    const auto invalidText = int(FrameReader::Failure::InvalidText);
    const auto tooBig = int(FrameReader::Failure::TooBig);
    // 300 is past the 125 that fit the 7-bit field, so this takes the 16-bit form; the 70,000
    // bytes below exceed 65535 and take the 64-bit form.
    const QByteArray mid(300, 'm');
    const QByteArray large(70'000, 'L');

    QTest::newRow("text, 7-bit length") << text("hello") << big << QStringList{u"text:hello"_s} << ok;
    // An empty message is still a message and must not be mistaken for having nothing to hand out.
    QTest::newRow("empty text") << text("") << big << QStringList{u"text:"_s} << ok;
    QTest::newRow("text, 16-bit length") << text(mid) << big << QStringList{u"text:"_s + QString::fromLatin1(mid)}
                                         << ok;
    QTest::newRow("text, 64-bit length") << text(large) << big
                                         << QStringList{u"text:"_s + QString::fromLatin1(large)} << ok;
    QTest::newRow("two messages") << text("a") + text("b") << big << QStringList{u"text:a"_s, u"text:b"_s} << ok;
    QTest::newRow("fragments") << text("Hel", false) + continuation("l", false) + continuation("o") << big
                               << QStringList{u"text:Hello"_s} << ok;
    // Control frames may stand between fragments. The ping comes out first because the text is
    // complete only with its last fragment; 70 is the letter p in hex.
    QTest::newRow("ping between fragments")
        << text("Hel", false) + serverFrame(0x89, "p") + continuation("lo") << big
        << QStringList{u"ping:70"_s, u"text:Hello"_s} << ok;
    // The letter ü is 0xc3 0xbc and is cut between its two bytes, so a fragment must not be judged
    // as UTF-8 on its own.
    QTest::newRow("character split over fragments")
        << text("Gr\xc3", false) + continuation("\xbc\xc3\x9f") << big << QStringList{u"text:Grüß"_s} << ok;
    // The bytes 0xef 0xbb 0xbf are U+FEFF. A decoder that strips a leading byte order mark would
    // lose a character of the message.
    QTest::newRow("byte order mark kept") << text("\xef\xbb\xbfx") << big << QStringList{u"text:\ufeffx"_s} << ok;
    QTest::newRow("binary dropped") << serverFrame(0x82, "\x01\x02") + text("t") << big
                                    << QStringList{u"text:t"_s} << ok;
    // 0xff and 0xfe never occur in UTF-8, so this passes only if binary content is not checked as
    // text. The text after it shows that the reader carries on.
    QTest::newRow("fragmented binary dropped")
        << serverFrame(0x02, "\xff") + continuation("\xfe") + text("t") << big << QStringList{u"text:t"_s} << ok;
    QTest::newRow("pong and close") << serverFrame(0x8a, "ab") + serverFrame(0x88, "\x03\xe8") << big
                                    << QStringList{u"pong:6162"_s, u"close:03e8"_s} << ok;
    QTest::newRow("close without status") << serverFrame(0x88, "") << big << QStringList{u"close:"_s} << ok;

    // Only clients mask; a masked frame from the server is an error even though it could be
    // decoded.
    QTest::newRow("masked frame") << serverFrame(0x81, "hi", QByteArray("\x01\x02\x03\x04", 4)) << big
                                  << QStringList() << protocolError;
    // 0xc1 is 0x81 plus 0x40, and 0x91 in the next row is 0x81 plus 0x10. These bits have a
    // meaning only under an agreed extension.
    QTest::newRow("reserved bit 1") << serverFrame(0xc1, "hi") << big << QStringList() << protocolError;
    QTest::newRow("reserved bit 3") << serverFrame(0x91, "hi") << big << QStringList() << protocolError;
    QTest::newRow("data opcode 3") << serverFrame(0x83, "hi") << big << QStringList() << protocolError;
    QTest::newRow("control opcode 0xb") << serverFrame(0x8b, "") << big << QStringList() << protocolError;
    QTest::newRow("continuation first") << continuation("x") << big << QStringList() << protocolError;
    // The first message is still open, so only a continuation or a control frame may follow.
    QTest::newRow("new text inside a message") << text("a", false) + text("b") << big << QStringList()
                                               << protocolError;
    QTest::newRow("fragmented ping") << serverFrame(0x09, "p") << big << QStringList() << protocolError;
    // Control frames are limited to 125 bytes and may not be fragmented, as the row above checks.
    QTest::newRow("ping of 126 bytes") << serverFrame(0x89, QByteArray(126, 'p')) << big << QStringList()
                                       << protocolError;
    // A close payload is either empty or starts with a two-byte status, so a single byte is
    // neither.
    QTest::newRow("close of one byte") << serverFrame(0x88, "\x03") << big << QStringList() << protocolError;
    // Lengths must use the shortest form. Here 2 is written as 126, 0x00, 0x02, and the next row
    // spends eight bytes on 300.
    QTest::newRow("16-bit length for a short payload")
        << serverFrame(0x81, "hi", std::nullopt, 2) << big << QStringList() << protocolError;
    QTest::newRow("64-bit length for a 16-bit payload")
        << serverFrame(0x81, mid, std::nullopt, 8) << big << QStringList() << protocolError;
    // The expected failure is Protocol rather than TooBig, so the bit must be checked before the
    // number is compared with the limit. The explicit size of 10 is needed because the literal
    // contains null bytes.
    QTest::newRow("64-bit length with the top bit set")
        << QByteArray("\x81\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10) << big << QStringList() << protocolError;
    // Messages completed before the fault are still handed on, and the failure shows only after
    // them. 0xa1 sets the remaining reserved bit, 0x20.
    QTest::newRow("a good message, then a fault")
        << text("ok") + serverFrame(0xa1, "x") << big << QStringList{u"text:ok"_s} << protocolError;

    // 0xc3 calls for a continuation byte, but 0x28 is a plain opening bracket.
    QTest::newRow("invalid byte") << text("a\xc3\x28") << big << QStringList() << invalidText;
    // These two bytes spell the slash, which fits in one byte; UTF-8 allows only the shortest
    // form.
    QTest::newRow("overlong form") << text("\xc0\xaf") << big << QStringList() << invalidText;
    // Decodes to U+D800, half of a surrogate pair, which UTF-8 may not carry.
    QTest::newRow("encoded surrogate") << text("\xed\xa0\x80") << big << QStringList() << invalidText;
    // 0xe2 opens a three-byte character and only two bytes are there. That is fine at the end of a
    // fragment but not at the end of the message.
    QTest::newRow("cut off at the end") << text("\xe2\x82") << big << QStringList() << invalidText;
    QTest::newRow("invalid over fragments") << text("\xe2", false) + continuation("(") << big << QStringList()
                                            << invalidText;

    // The limit is inclusive: 16 bytes pass, the 17 of the next row do not.
    QTest::newRow("at the limit") << text(QByteArray(16, 'x')) << qsizetype(16)
                                  << QStringList{u"text:xxxxxxxxxxxxxxxx"_s} << ok;
    QTest::newRow("past the limit") << text(QByteArray(17, 'x')) << qsizetype(16) << QStringList() << tooBig;
    // Each fragment is below 16, but 10 + 7 = 17, so the limit has to count the whole message.
    QTest::newRow("past the limit over fragments")
        << text(QByteArray(10, 'x'), false) + continuation(QByteArray(7, 'x')) << qsizetype(16) << QStringList()
        << tooBig;
    // Binary messages are dropped, yet the size limit applies to them as well.
    QTest::newRow("binary past the limit") << serverFrame(0x82, QByteArray(17, 'x')) << qsizetype(16)
                                           << QStringList() << tooBig;
    // Refused from its header alone: the payload never has to arrive.
    QTest::newRow("huge length announced") << QByteArray("\x81\x7f\x00\x00\x00\x10\x00\x00\x00\x00", 10) << big
                                           << QStringList() << tooBig;
}

void TestWebSocketClient::serverFrames() {
    QFETCH(QByteArray, bytes);
    QFETCH(qsizetype, limit);
    QFETCH(QStringList, messages);
    QFETCH(int, failure);

    FrameReader whole(limit);
    whole.append(bytes);
    QCOMPARE(readAll(whole), messages);
    QCOMPARE(int(whole.failure()), failure);

    FrameReader bytewise(limit);
    QStringList seen;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        bytewise.append(QByteArrayView(bytes).sliced(i, 1));
        // Read after every byte, so next() must give nothing for a partial frame and pick it up
        // again later. Where a row fails before its last byte, the further appends must change
        // neither the messages nor the failure.
        seen += readAll(bytewise);
    }
    QCOMPARE(seen, messages);
    QCOMPARE(int(bytewise.failure()), failure);
}

void TestWebSocketClient::clientFramesMasked_data() {
    QTest::addColumn<int>("opcode");
    QTest::addColumn<QByteArray>("payload");

    QTest::newRow("close without status") << int(Opcode::Close) << QByteArray();
    QTest::newRow("close with status") << int(Opcode::Close) << QByteArray("\x03\xe8", 2);
    // 125 is the most a control frame may carry and also the largest length the 7-bit field can
    // hold.
    QTest::newRow("pong of 125 bytes") << int(Opcode::Pong) << QByteArray(125, 'p');
    // The smallest payload that needs the 16-bit length; the 65536 bytes of the next row are the
    // smallest that need the 64-bit one.
    QTest::newRow("text of 126 bytes") << int(Opcode::Text) << QByteArray(126, 't');
    QTest::newRow("text of 65536 bytes") << int(Opcode::Text) << QByteArray(65536, 'T');
}

void TestWebSocketClient::clientFramesMasked() {
    QFETCH(int, opcode);
    QFETCH(QByteArray, payload);

    const QByteArray first = clientFrame(Opcode(opcode), payload);
    const QByteArray second = clientFrame(Opcode(opcode), payload);
    // Parsed as one stream, so a wrong length in the first frame would also throw the second one
    // out of place.
    const auto frames = clientFrames(first + second);
    QVERIFY(frames);
    QCOMPARE(frames->size(), 2);
    for (const ClientFrame& frame : *frames) {
        QVERIFY(frame.fin);
        QVERIFY(frame.masked);
        QCOMPARE(int(frame.opcode), opcode);
        QCOMPARE(frame.payload, payload);
    }
    // A fresh key for every frame.
    QVERIFY(frames->at(0).mask != frames->at(1).mask);
}

void TestWebSocketClient::handshakeRequest() {
    RawPeer peer;
    QVERIFY(peer.listen());
    WebSocketClient client;
    QSignalSpy opened(&client, &WebSocketClient::opened);
    // The escaped slash must reach the request line as it is; decoded, it would name a different
    // path.
    client.open(peer.url(u"/vaults/a%2Fb"_s),
                {{"Authentication", "Bearer tok-1"}, {"X-Device-Id-Hash", "dev-hash"}});
    QVERIFY(peer.waitForHead());

    const QList<QByteArray> lines = peer.head().split('\n');
    QCOMPARE(lines.first(), QByteArray("GET /vaults/a%2Fb HTTP/1.1\r"));
    QList<QByteArray> names;
    // Skips the request line at the front. Splitting the closing CR LF CR LF leaves a lone
    // carriage return and an empty piece at the end, hence the 2.
    for (qsizetype i = 1; i < lines.size() - 2; ++i) {
        QVERIFY2(lines.at(i).endsWith('\r'), lines.at(i).constData());
        names << lines.at(i).left(lines.at(i).indexOf(':'));
    }
    // The protocol's own headers, then the caller's in their order, spelt as given; nothing else.
    QCOMPARE(names, (QList<QByteArray>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version",
                                       "Authentication", "X-Device-Id-Hash"}));
    // The address contains two colons, after the scheme and before the port, so the last piece is
    // the port the system chose.
    QCOMPARE(peer.header("Host"), "127.0.0.1:" + peer.url({}).toEncoded().split(':').last());
    QCOMPARE(peer.header("Upgrade"), QByteArray("websocket"));
    QCOMPARE(peer.header("Connection"), QByteArray("Upgrade"));
    QCOMPARE(peer.header("Sec-WebSocket-Version"), QByteArray("13"));
    QCOMPARE(QByteArray::fromBase64(peer.header("Sec-WebSocket-Key")).size(), 16);
    QCOMPARE(peer.header("Authentication"), QByteArray("Bearer tok-1"));
    QCOMPARE(peer.header("X-Device-Id-Hash"), QByteArray("dev-hash"));
    // No frame may go out before the handshake has been answered.
    QVERIFY(peer.afterHead().isEmpty());

    peer.accept(true);
    QTRY_COMPARE_WITH_TIMEOUT(opened.size(), 1, waitMs);
    QCOMPARE(client.state(), WebSocketClient::State::Open);
}

void TestWebSocketClient::connectOutcomes_data() {
    QTest::addColumn<QByteArray>("answer"); // "%ACCEPT%" stands for the right accept value; empty: none
    QTest::addColumn<bool>("closeAfter");
    QTest::addColumn<bool>("opens");

    QTest::newRow("accepted") << QByteArray("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                            "Connection: Upgrade\r\nSec-WebSocket-Accept: %ACCEPT%\r\n\r\n")
                              << false << true;
    // The peer keeps the connection open, so the client has to end it on its own because of the
    // answer alone.
    QTest::newRow("refused") << QByteArray("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n") << false
                             << false;
    QTest::newRow("wrong accept") << QByteArray("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                                "Connection: Upgrade\r\nSec-WebSocket-Accept: x\r\n\r\n")
                                  << false << false;
    // The blank line never comes, so no verdict on the answer is possible and the loss of the
    // connection must end the attempt.
    QTest::newRow("closed in the middle of the head")
        << QByteArray("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n") << true << false;
    QTest::newRow("closed unanswered") << QByteArray() << true << false;
}

void TestWebSocketClient::connectOutcomes() {
    QFETCH(QByteArray, answer);
    QFETCH(bool, closeAfter);
    QFETCH(bool, opens);

    RawPeer peer;
    QVERIFY(peer.listen());
    WebSocketClient client;
    QSignalSpy opened(&client, &WebSocketClient::opened);
    QSignalSpy ended(&client, &WebSocketClient::ended);
    client.open(peer.url(u"/vaults/v1"_s), {});
    QVERIFY(peer.waitForHead());
    // The key is known only once the request has arrived, so this has to follow waitForHead().
    answer.replace("%ACCEPT%", acceptFor(peer.header("Sec-WebSocket-Key")));
    peer.send(answer, true);
    if (closeAfter) {
        peer.closeConnection();
    }
    // An attempt reports exactly one of the two signals, so each branch waits for one and checks
    // that the other stayed silent.
    if (opens) {
        QTRY_COMPARE_WITH_TIMEOUT(opened.size(), 1, waitMs);
        QCOMPARE(ended.size(), 0);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, waitMs);
        QCOMPARE(opened.size(), 0);
        QCOMPARE(client.state(), WebSocketClient::State::Ended);
    }
}

void TestWebSocketClient::controlFrames_data() {
    QTest::addColumn<QByteArray>("sent");           // by the service, after the handshake
    QTest::addColumn<QStringList>("texts");         // messages handed on
    QTest::addColumn<QList<int>>("replyOpcodes");   // the client's frames in answer
    QTest::addColumn<QList<QByteArray>>("replies"); // their payloads
    QTest::addColumn<bool>("ends");

    QTest::newRow("ping answered with pong")
        << serverFrame(0x89, "abc") << QStringList() << QList<int>{0xa} << QList<QByteArray>{"abc"} << false;
    // The expected list holds one empty payload, which is not the same as an empty list: the pong
    // must be sent even with nothing to echo.
    QTest::newRow("empty ping") << serverFrame(0x89, "") << QStringList() << QList<int>{0xa}
                                << QList<QByteArray>{QByteArray()} << false;
    QTest::newRow("pong ignored") << serverFrame(0x8a, "x") << QStringList() << QList<int>() << QList<QByteArray>()
                                  << false;
    QTest::newRow("texts in fragments around a ping")
        << text("Hel", false) + serverFrame(0x89, "1") + continuation("lo") + text("again") << QStringList{u"Hello"_s, u"again"_s}
        << QList<int>{0xa} << QList<QByteArray>{"1"} << false;
    QTest::newRow("close answered with its status")
        << serverFrame(0x88, "\x03\xe8") << QStringList() << QList<int>{0x8}
        << QList<QByteArray>{QByteArray("\x03\xe8", 2)} << true;
    // The payload is status 0x03e9, that is 1001, followed by the text going; only the two status
    // bytes come back.
    QTest::newRow("close with a reason answered with the status only")
        << serverFrame(0x88, "\x03\xe9going") << QStringList() << QList<int>{0x8}
        << QList<QByteArray>{QByteArray("\x03\xe9", 2)} << true;
    // The text comes after the close in the same stream and must be neither delivered nor
    // answered.
    QTest::newRow("nothing read after a close")
        << serverFrame(0x88, "") + text("late") << QStringList() << QList<int>{0x8} << QList<QByteArray>{QByteArray()}
        << true;
    // 0x03ea is 1002, the status for a protocol error. The client sends this close by itself,
    // without one from the service.
    QTest::newRow("masked frame fails with 1002")
        << serverFrame(0x81, "x", QByteArray("abcd")) << QStringList() << QList<int>{0x8}
        << QList<QByteArray>{QByteArray("\x03\xea", 2)} << true;
    QTest::newRow("unknown opcode fails with 1002")
        << text("first") + serverFrame(0x85, "x") << QStringList{u"first"_s} << QList<int>{0x8}
        << QList<QByteArray>{QByteArray("\x03\xea", 2)} << true;
    // 0x03ef is 1007, the status for data that does not fit the message type, here text that is
    // not UTF-8.
    QTest::newRow("invalid text fails with 1007") << text("\xff") << QStringList() << QList<int>{0x8}
                                                  << QList<QByteArray>{QByteArray("\x03\xef", 2)} << true;
    QTest::newRow("binary dropped") << serverFrame(0x82, "bin") + text("t") << QStringList{u"t"_s} << QList<int>()
                                    << QList<QByteArray>() << false;
}

void TestWebSocketClient::controlFrames() {
    QFETCH(QByteArray, sent);
    QFETCH(QStringList, texts);
    QFETCH(QList<int>, replyOpcodes);
    QFETCH(QList<QByteArray>, replies);
    QFETCH(bool, ends);

    RawPeer peer;
    QVERIFY(peer.listen());
    WebSocketClient client;
    QStringList received;
    QObject::connect(&client, &WebSocketClient::textReceived, &client,
                     [&received](const QString& message) { received << message; });
    QSignalSpy opened(&client, &WebSocketClient::opened);
    QSignalSpy ended(&client, &WebSocketClient::ended);
    client.open(peer.url(u"/v"_s), {});
    QVERIFY(peer.waitForHead());
    // The handshake answer and the frames in one go, then byte by byte: frames that arrive with
    // the answer are read as well as frames that arrive later.
    peer.send(answerFor(peer.header("Sec-WebSocket-Key")) + sent.left(1), false);
    peer.send(sent.mid(1), true);
    // Then a marker text, unless the connection ends: everything before it has been read.
    if (!ends) {
        peer.send(text("marker"), false);
        texts << u"marker"_s;
    }
    // Counts texts and endings together, so the wait is also over if the connection ends too
    // early. The separate checks below then tell which of the two happened.
    QTRY_COMPARE_WITH_TIMEOUT(received.size() + ended.size(), texts.size() + (ends ? 1 : 0), waitMs);
    QCOMPARE(opened.size(), 1);
    QCOMPARE(received, texts);
    if (ends) {
        // The peer never closes in this test, so the client must drop the TCP connection itself.
        QTRY_VERIFY_WITH_TIMEOUT(peer.clientGone(), waitMs);
    }

    // The client's answers were written before it read the marker, but may still be on their
    // way to the peer: wait until as many whole frames as expected have arrived.
    QTRY_COMPARE_WITH_TIMEOUT(clientFrames(peer.afterHead()).value_or(QList<ClientFrame>()).size(),
                              replyOpcodes.size(), waitMs);
    const auto frames = clientFrames(peer.afterHead());
    QVERIFY(frames);
    // Repeated on the bytes that are now there, since the loop below uses the index for the
    // expected lists as well.
    QCOMPARE(frames->size(), replyOpcodes.size());
    for (qsizetype i = 0; i < frames->size(); ++i) {
        QVERIFY(frames->at(i).masked);
        QVERIFY(frames->at(i).fin);
        QCOMPARE(int(frames->at(i).opcode), replyOpcodes.at(i));
        QCOMPARE(frames->at(i).payload, replies.at(i));
    }
    QCOMPARE(ended.size(), ends ? 1 : 0);
}

void TestWebSocketClient::closeFromClient() {
    RawPeer peer;
    QVERIFY(peer.listen());
    WebSocketClient client;
    QSignalSpy opened(&client, &WebSocketClient::opened);
    QSignalSpy ended(&client, &WebSocketClient::ended);
    client.open(peer.url(u"/v"_s), {});
    QVERIFY(peer.waitForHead());
    peer.accept();
    QTRY_COMPARE_WITH_TIMEOUT(opened.size(), 1, waitMs);

    // Starts the closing handshake and no more: the state becomes Closing, and ended must wait for
    // the service's own close frame.
    client.close();
    QCOMPARE(client.state(), WebSocketClient::State::Closing);
    QTRY_VERIFY_WITH_TIMEOUT(!peer.afterHead().isEmpty(), waitMs);
    const auto frames = clientFrames(peer.afterHead());
    QVERIFY(frames);
    QCOMPARE(frames->size(), 1);
    // A normal close without a status code: an empty, masked close frame.
    QCOMPARE(int(frames->at(0).opcode), 0x8);
    QVERIFY(frames->at(0).masked);
    QVERIFY(frames->at(0).payload.isEmpty());
    QCOMPARE(ended.size(), 0);

    // Text that was on its way is no longer handed on; the service's close ends it.
    QSignalSpy texts(&client, &WebSocketClient::textReceived);
    // TCP keeps the order, so the client has passed the text by the time the close ends the
    // connection. That is why checking for no texts after ended is conclusive.
    peer.send(text("late") + serverFrame(0x88, ""), true);
    QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, waitMs);
    QCOMPARE(texts.size(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(peer.clientGone(), waitMs);
    // No second close in answer to the service's.
    QCOMPARE(clientFrames(peer.afterHead())->size(), 1);
}

// Sets up a QCoreApplication, whose event loop the sockets and signal waits need, without
// requiring a display.
QTEST_GUILESS_MAIN(TestWebSocketClient)
#include "tst_websocket_client.moc"
