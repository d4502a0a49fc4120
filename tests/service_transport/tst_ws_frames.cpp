/*
 * Checks both directions of the WebSocket framing without a socket. For the server side, the frame
 * header is compared byte for byte and the payload must follow it unchanged. For the client side,
 * clientFrame builds valid or deliberately broken frames, readAll feeds them to a reader in
 * pieces, and the resulting events are turned into short strings to compare. Text and binary
 * messages give no event, so many rows end with a ping: its event shows that the reader was still
 * in step after the message before it.
 */
#include <QByteArray>
#include <QStringList>
#include <QTest>
#include <service/transport/ws_frames.h>

using namespace tessaly::service;
using namespace Qt::StringLiterals;

namespace {

// Above 65535, so a message can need the 64-bit length form and still be within the limit, as the
// 66000-byte row does.
constexpr std::size_t messageLimit = 70000;

// The rows fill this by position, so the order of the fields matters: {0x1, "x", true, 0, false}
// is an unmasked final text frame.
struct FrameParts {
    quint8 opcode = 0x1;
    QByteArray payload;
    bool fin = true;
    quint8 reserved = 0;   // the three reserved bits, in place (0x70)
    bool masked = true;
    int lengthForm = 0;    // 0: shortest; else 126 or 127 for a longer form
};

// A client frame as a client would write it (or, with the fields set so, as it must not).
QByteArray clientFrame(const FrameParts& parts) {
    QByteArray frame;
    // First byte: the fin bit, the reserved bits and the opcode share it. A final ping gives 0x80
    // | 0x9 = 0x89.
    frame.append(char((parts.fin ? 0x80 : 0) | parts.reserved | parts.opcode));
    const auto size = quint64(parts.payload.size());
    // Unless a row forces a form, the shortest one is taken: up to 125 the length sits in the
    // second byte itself, from 126 to 65535 it takes two more bytes, and above that eight.
    const int form = parts.lengthForm != 0 ? parts.lengthForm : size < 126 ? 0 : size <= 0xffff ? 126 : 127;
    const char maskBit = parts.masked ? char(0x80) : char(0);
    if (form == 0) {
        frame.append(char(maskBit | char(size)));
    } else if (form == 126) {
        // Highest byte first: a masked payload of 300 bytes, 0x012c, gives fe 01 2c.
        frame.append(char(maskBit | 126)).append(char(size >> 8)).append(char(size & 0xff));
    } else {
        frame.append(char(maskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.append(char((size >> shift) & 0xff));
    }
    // With no mask bit there is no key either, so the payload follows the length directly.
    if (!parts.masked)
        return frame + parts.payload;
    const QByteArray mask = QByteArray::fromHex("a1b2c3d4");
    frame.append(mask);
    // Each byte is XORed with the key byte at its position modulo 4: "h", 0x68, with 0xa1 becomes
    // 0xc9. The same operation on the reading side restores it.
    for (qsizetype i = 0; i < parts.payload.size(); ++i)
        frame.append(char(parts.payload[i] ^ mask[i % 4]));
    return frame;
}

// The code as two bytes, high one first: 1000 becomes 03 e8. A reason text may be appended to it.
QByteArray closePayload(quint16 code) {
    return QByteArray(1, char(code >> 8)) + QByteArray(1, char(code & 0xff));
}

// One reader takes all the pieces, so its state has to carry over from one call to the next; the
// last piece may be shorter. The chunk must be at least 1, or the loop would never advance.
QStringList readAll(const QByteArray& input, qsizetype chunk) {
    ws::ClientFrameReader reader(messageLimit);
    std::vector<ws::ClientFrameReader::Event> events;
    for (qsizetype at = 0; at < input.size(); at += chunk)
        reader.read(std::string_view(input.constData() + at, std::size_t(std::min(chunk, input.size() - at))),
                    events);
    QStringList seen;
    for (const auto& event : events) {
        switch (event.kind) {
        case ws::ClientFrameReader::Event::Kind::Ping:
            seen << u"ping "_s + QString::fromLatin1(QByteArray::fromStdString(event.payload).toHex());
            break;
        case ws::ClientFrameReader::Event::Kind::Close:
            // A close frame without a code is expected to show up here as 0.
            seen << u"close "_s + QString::number(event.code);
            break;
        case ws::ClientFrameReader::Event::Kind::Failed:
            seen << u"failed "_s + QString::number(event.code);
            break;
        }
    }
    return seen;
}

} // namespace

class TestWsFrames : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void serverFrameHeaders_data();
    void serverFrameHeaders();
    void clientFrames_data();
    void clientFrames();
};

void TestWsFrames::serverFrameHeaders_data() {
    QTest::addColumn<int>("opcode");
    QTest::addColumn<int>("size");
    QTest::addColumn<QByteArray>("header");

    QTest::newRow("empty text") << 0x1 << 0 << QByteArray::fromHex("8100");
    QTest::newRow("125 bytes: 7-bit length") << 0x1 << 125 << QByteArray::fromHex("817d");
    QTest::newRow("126 bytes: 16-bit length") << 0x1 << 126 << QByteArray::fromHex("817e007e");
    QTest::newRow("65535 bytes: 16-bit length") << 0x1 << 65535 << QByteArray::fromHex("817effff");
    // 65536 is 0x10000, the first size that no longer fits in 16 bits, so 0x7f and eight length
    // bytes appear.
    QTest::newRow("65536 bytes: 64-bit length") << 0x1 << 65536 << QByteArray::fromHex("817f0000000000010000");
    QTest::newRow("pong") << 0xa << 3 << QByteArray::fromHex("8a03");
}

void TestWsFrames::serverFrameHeaders() {
    QFETCH(int, opcode);
    QFETCH(int, size);
    QFETCH(QByteArray, header);
    std::string payload(std::size_t(size), 'x');
    // A running alphabet instead of one repeated letter, so a shifted or reordered payload would
    // be noticed.
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = char('a' + i % 26);
    const QByteArray frame = QByteArray::fromStdString(ws::serverFrame(ws::Opcode(opcode), payload));
    QCOMPARE(frame.first(header.size()).toHex(), header.toHex());
    QCOMPARE(frame.mid(header.size()), QByteArray::fromStdString(payload)); // unmasked, as it was
}

void TestWsFrames::clientFrames_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QStringList>("expected");

    const QByteArray ping = clientFrame({0x9, "hello"});
    const QByteArray text = clientFrame({0x1, "dropped"});

    QTest::newRow("text and binary are read and dropped")
        << text + clientFrame({0x2, QByteArray(300, '\x01')}) << QStringList{};
    QTest::newRow("ping: its payload unmasked") << ping << QStringList{u"ping 68656c6c6f"_s};
    QTest::newRow("empty ping") << clientFrame({0x9, {}}) << QStringList{u"ping "_s};
    QTest::newRow("pong ignored") << clientFrame({0xa, "x"}) + ping << QStringList{u"ping 68656c6c6f"_s};
    QTest::newRow("close with a code; nothing read after it")
        << clientFrame({0x8, closePayload(1000) + "bye"}) + ping << QStringList{u"close 1000"_s};
    QTest::newRow("close with an application code") << clientFrame({0x8, closePayload(4001)})
                                                    << QStringList{u"close 4001"_s};
    QTest::newRow("close without a code") << clientFrame({0x8, {}}) << QStringList{u"close 0"_s};
    QTest::newRow("close with one byte") << clientFrame({0x8, "x"}) << QStringList{u"failed 1002"_s};
    QTest::newRow("close with a reserved code") << clientFrame({0x8, closePayload(1005)})
                                                << QStringList{u"failed 1002"_s};
    QTest::newRow("close with a code below the range") << clientFrame({0x8, closePayload(999)})
                                                       << QStringList{u"failed 1002"_s};
    // The good ping before the bad frame must still be reported, and only then the failure.
    QTest::newRow("unmasked frame") << ping + clientFrame({0x1, "x", true, 0, false})
                                    << QStringList{u"ping 68656c6c6f"_s, u"failed 1002"_s};
    QTest::newRow("reserved bit") << clientFrame({0x1, "x", true, 0x40}) << QStringList{u"failed 1002"_s};
    QTest::newRow("unknown data opcode") << clientFrame({0x3, "x"}) << QStringList{u"failed 1002"_s};
    QTest::newRow("unknown control opcode") << clientFrame({0xb, "x"}) << QStringList{u"failed 1002"_s};
    QTest::newRow("fragmented ping") << clientFrame({0x9, "x", false}) << QStringList{u"failed 1002"_s};
    QTest::newRow("ping payload past 125 bytes") << clientFrame({0x9, QByteArray(126, 'p')})
                                                 << QStringList{u"failed 1002"_s};
    // A control frame may come between fragments; the continuation after it must still belong to
    // the message begun before.
    QTest::newRow("ping between the fragments of a message")
        << clientFrame({0x1, "par", false}) + ping + clientFrame({0x0, "ts", true})
        << QStringList{u"ping 68656c6c6f"_s};
    QTest::newRow("continuation with no message begun") << clientFrame({0x0, "x"})
                                                        << QStringList{u"failed 1002"_s};
    QTest::newRow("new message inside a fragmented one")
        << clientFrame({0x1, "a", false}) + clientFrame({0x2, "b"}) << QStringList{u"failed 1002"_s};
    QTest::newRow("16-bit length, then a ping") << clientFrame({0x1, QByteArray(300, 't')}) + ping
                                                << QStringList{u"ping 68656c6c6f"_s};
    QTest::newRow("64-bit length, then a ping") << clientFrame({0x2, QByteArray(66000, 'b')}) + ping
                                                << QStringList{u"ping 68656c6c6f"_s};
    // Five bytes fit in the 7-bit length, so a longer form is a protocol error even though the
    // number is right.
    QTest::newRow("16-bit length form for a short payload") << clientFrame({0x1, "short", true, 0, true, 126})
                                                            << QStringList{u"failed 1002"_s};
    QTest::newRow("64-bit length form for a 16-bit payload")
        << clientFrame({0x1, QByteArray(200, 'l'), true, 0, true, 127}) << QStringList{u"failed 1002"_s};
    QTest::newRow("message at the limit") << clientFrame({0x1, QByteArray(qsizetype(messageLimit), 'm')}) + ping
                                          << QStringList{u"ping 68656c6c6f"_s};
    // 14 bytes are the whole header, 2 + 8 for the length + 4 for the key, with no payload byte.
    // The failure must come from the announced length alone.
    QTest::newRow("message past the limit, told from its header")
        << clientFrame({0x1, QByteArray(qsizetype(messageLimit) + 1, 'm')}).first(14)
        << QStringList{u"failed 1009"_s};
    // Each fragment is below 70000, but together they make 80000, so the limit applies to the sum.
    QTest::newRow("fragments past the limit together")
        << clientFrame({0x1, QByteArray(40000, 'm'), false}) + clientFrame({0x0, QByteArray(40000, 'm')})
        << QStringList{u"failed 1009"_s};
    // The first message adds up to 60000. If its count were not cleared at the end, the next 40000
    // would reach 100000 and fail.
    QTest::newRow("fragments within the limit, a fresh message after")
        << clientFrame({0x1, QByteArray(40000, 'm'), false}) + clientFrame({0x0, QByteArray(20000, 'm')}) +
               clientFrame({0x1, QByteArray(40000, 'm')}) + ping
        << QStringList{u"ping 68656c6c6f"_s};
}

void TestWsFrames::clientFrames() {
    QFETCH(QByteArray, input);
    QFETCH(QStringList, expected);
    // However the bytes are cut up on their way, the reading is the same.
    for (const qsizetype chunk : {input.size(), qsizetype(1), qsizetype(3), qsizetype(1000)})
        QCOMPARE(readAll(input, std::max<qsizetype>(chunk, 1)), expected);
}

QTEST_GUILESS_MAIN(TestWsFrames)
#include "tst_ws_frames.moc"
