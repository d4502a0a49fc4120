/*
 * Handles the byte level of a client WebSocket: the handshake key, the check of the service's HTTP
 * answer, masked outgoing frames and the parsing of incoming ones. Both readers are incremental,
 * taking bytes however they were split and giving a result once enough have gathered. What follows
 * the handshake's head is kept as the start of the frame stream. The frame reader is filled by
 * append() and drained by next() until it returns nothing, which means either a wait for bytes or
 * a failure that stays.
 */
#include "websocket_frames.h"

#include <protocol/envelope.h>
#include <QCryptographicHash>
#include <QList>
#include <QStringDecoder>

namespace tessaly::websocket {

namespace {

// Fixed by RFC 6455: the service hashes the same string, so any change here makes the accept check
// fail.
constexpr QByteArrayView acceptGuid("258EAFA5-E914-47DA-95CA-C5AB0DC85B11");

QByteArray randomBytes(std::size_t count) {
    const protocol::Bytes bytes = protocol::randomBytes(count);
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

// Compares whole items of a comma-separated list, ignoring case: "keep-alive, Upgrade" has the
// token "upgrade", while "upgraded" does not.
bool hasToken(QByteArrayView list, QByteArrayView token) {
    for (const QByteArray& item : list.toByteArray().split(',')) {
        if (item.trimmed().compare(token, Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

// Most significant byte first: the bytes 01 00 give 256. A count of up to 8 fits the result.
quint64 bigEndian(const uchar* bytes, int count) {
    quint64 value = 0;
    for (int i = 0; i < count; ++i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

} // namespace

QByteArray newHandshakeKey() {
    return randomBytes(16).toBase64();
}

QByteArray acceptFor(QByteArrayView key) {
    QCryptographicHash sha1(QCryptographicHash::Sha1);
    // The Base64 text of the key is hashed as it was sent, not the 16 bytes it encodes.
    sha1.addData(key);
    sha1.addData(acceptGuid);
    return sha1.result().toBase64();
}

HandshakeReader::Progress HandshakeReader::read(QByteArrayView bytes) {
    // A verdict is final: later calls repeat it and ignore their bytes.
    if (m_done) {
        return *m_done;
    }
    m_buffer.append(bytes);
    // The whole buffer is searched, not just the new bytes, because the blank line may be split
    // between two reads.
    const qsizetype end = m_buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        if (m_buffer.size() > maxHeadBytes) {
            m_done = Progress::Refused;
        }
        return m_done.value_or(Progress::More);
    }
    // The size check above runs only while the end is missing; a long head whose end comes in the
    // same read is caught here.
    if (end + 4 > maxHeadBytes) {
        m_done = Progress::Refused;
        return *m_done;
    }
    m_done = check(QByteArrayView(m_buffer).first(end + 2)); // each line with its CRLF
    if (*m_done == Progress::Accepted) {
        m_rest = m_buffer.mid(end + 4);
    }
    m_buffer.clear();
    return *m_done;
}

HandshakeReader::Progress HandshakeReader::check(QByteArrayView head) const {
    QList<QByteArray> lines = head.toByteArray().split('\n');
    lines.removeLast(); // empty: after the last line's LF
    // "HTTP/1.1 101" and an optional reason.
    const QByteArray status = lines.first().chopped(lines.first().endsWith('\r') ? 1 : 0);
    // The trailing space keeps a status such as "HTTP/1.1 1010" from passing as 101.
    if (!(status == "HTTP/1.1 101" || status.startsWith("HTTP/1.1 101 "))) {
        return Progress::Refused;
    }
    int upgrade = 0;
    int connection = 0;
    int accept = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        QByteArray line = lines.at(i);
        if (!line.endsWith('\r')) {
            return Progress::Refused; // header lines end in CRLF
        }
        line.chop(1);
        const qsizetype colon = line.indexOf(':');
        // Covers a missing colon (-1) and an empty name (0). Past this test the line is known not
        // to be empty, so at(0) is valid.
        if (colon <= 0 || line.at(0) == ' ' || line.at(0) == '\t') {
            return Progress::Refused; // no name, or a folded line
        }
        const QByteArray name = line.first(colon).toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "upgrade") {
            // A wrong value adds 100, so no right one can make up for it: one of each gives 101,
            // and a repeated right one gives 2. Both miss the required 1.
            upgrade += value.compare("websocket", Qt::CaseInsensitive) == 0 ? 1 : 100;
        } else if (name == "connection") {
            connection += hasToken(value, "upgrade") ? 1 : 0;
        } else if (name == "sec-websocket-accept") {
            accept += value == acceptFor(m_key) ? 1 : 100;
        } else if (name == "sec-websocket-extensions" || name == "sec-websocket-protocol") {
            // Our handshake offers neither by itself, and the frame reader refuses the reserved
            // bits an extension would use.
            return Progress::Refused;
        }
    }
    // Connection may be spread over several headers, so one or more with the token will do; the
    // other two must appear exactly once.
    return upgrade == 1 && connection >= 1 && accept == 1 ? Progress::Accepted : Progress::Refused;
}

QByteArray clientFrame(Opcode opcode, QByteArrayView payload) {
    const auto size = static_cast<quint64>(payload.size());
    QByteArray frame;
    // The largest header is 14 bytes: 2 fixed, 8 of extended length and 4 of mask.
    frame.reserve(14 + payload.size());
    frame.append(static_cast<char>(0x80 | static_cast<quint8>(opcode)));
    if (size < 126) {
        // The high bit marks the frame as masked. A payload of 5 bytes gives 85, one of 126 bytes
        // gives FE 00 7E.
        frame.append(static_cast<char>(0x80 | size));
    } else if (size <= 0xffff) {
        frame.append(static_cast<char>(0x80 | 126));
        frame.append(static_cast<char>(size >> 8)).append(static_cast<char>(size & 0xff));
    } else {
        frame.append(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame.append(static_cast<char>((size >> shift) & 0xff));
        }
    }
    // The protocol requires client frames to be masked, with a fresh mask for each; the service
    // undoes it with the same XOR.
    const QByteArray mask = randomBytes(4);
    frame.append(mask);
    for (qsizetype i = 0; i < payload.size(); ++i) {
        frame.append(static_cast<char>(payload[i] ^ mask[i % 4]));
    }
    return frame;
}

void FrameReader::append(QByteArrayView bytes) {
    if (m_failure != Failure::None) {
        return;
    }
    // Drop what has been read before growing, so the buffer holds at most one frame and a bit.
    if (m_pos > 0) {
        m_buffer.remove(0, m_pos);
        m_pos = 0;
    }
    m_buffer.append(bytes);
}

CloseCode FrameReader::closeCodeFor(Failure failure) {
    switch (failure) {
    case Failure::InvalidText:
        return CloseCode::InvalidText;
    case Failure::TooBig:
        return CloseCode::TooBig;
    case Failure::None:
    case Failure::Protocol:
        break;
    }
    return CloseCode::ProtocolError;
}

// Nothing here resets the failure, so from now on append() drops its bytes and next() returns
// nothing.
std::optional<FrameReader::Message> FrameReader::fail(Failure failure) {
    m_failure = failure;
    m_buffer.clear();
    m_message.clear();
    m_pos = 0;
    return std::nullopt;
}

// Parses from m_pos, which moves only once a whole frame is there; a frame cut short is parsed
// again from its first byte on the next call. The loop goes on past unfinished fragments and
// binary messages.
std::optional<FrameReader::Message> FrameReader::next() {
    while (m_failure == Failure::None) {
        const qsizetype available = m_buffer.size() - m_pos;
        if (available < 2) {
            return std::nullopt;
        }
        const auto* at = reinterpret_cast<const uchar*>(m_buffer.constData() + m_pos);
        const bool fin = (at[0] & 0x80) != 0;
        const quint8 code = at[0] & 0x0f;
        if ((at[0] & 0x70) != 0 || (at[1] & 0x80) != 0) {
            return fail(Failure::Protocol); // reserved bits without an extension, or a masked frame
        }
        qsizetype header = 2;
        quint64 length = at[1] & 0x7f;
        if (length == 126) {
            header = 4;
            if (available < header) {
                return std::nullopt;
            }
            length = bigEndian(at + 2, 2);
            if (length < 126) {
                return fail(Failure::Protocol); // lengths are written in their shortest form
            }
        } else if (length == 127) {
            header = 10;
            if (available < header) {
                return std::nullopt;
            }
            length = bigEndian(at + 2, 8);
            // Refuses lengths that fit the 16-bit form and those with the top bit set, so the
            // later casts to qsizetype cannot turn negative.
            if (length <= 0xffff || (length >> 63) != 0) {
                return fail(Failure::Protocol);
            }
        }

        const bool control = (code & 0x8) != 0;
        if (control) {
            if (code != quint8(Opcode::Close) && code != quint8(Opcode::Ping) && code != quint8(Opcode::Pong)) {
                return fail(Failure::Protocol);
            }
            // Control frames cannot be fragmented, and a Close carries either nothing or at least
            // its two-byte status code.
            if (!fin || length > 125 || (code == quint8(Opcode::Close) && length == 1)) {
                return fail(Failure::Protocol);
            }
        } else {
            if (code > quint8(Opcode::Binary)) {
                return fail(Failure::Protocol);
            }
            // A continuation continues a message; anything else starts one.
            if ((code == quint8(Opcode::Continuation)) != m_inMessage) {
                return fail(Failure::Protocol);
            }
            // A new message counts from zero, as m_messageBytes still holds the previous message's
            // total at this point.
            const qsizetype sofar = code == quint8(Opcode::Continuation) ? m_messageBytes : 0;
            // Subtracting from the limit avoids the overflow that adding a huge length could
            // cause. With a limit of 1000 and 600 bytes so far, a fragment of 401 is refused.
            if (length > static_cast<quint64>(m_maxMessageBytes - sofar)) {
                return fail(Failure::TooBig); // known from the header, before its payload is taken
            }
        }
        if (static_cast<quint64>(available - header) < length) {
            return std::nullopt;
        }
        const QByteArrayView payload(m_buffer.constData() + m_pos + header, static_cast<qsizetype>(length));
        m_pos += header + static_cast<qsizetype>(length);

        if (control) {
            // Control frames may come between the fragments of a message, so this returns before
            // the message's state is touched.
            return Message{Opcode(code), {}, payload.toByteArray()};
        }
        if (code != quint8(Opcode::Continuation)) {
            m_inMessage = true;
            m_messageIsText = code == quint8(Opcode::Text);
            m_messageBytes = 0;
            m_message.clear();
        }
        // Binary payloads are counted although they are not kept, so the size limit holds for them
        // too.
        m_messageBytes += payload.size();
        if (m_messageIsText) {
            m_message.append(payload);
        }
        if (!fin) {
            continue;
        }
        m_inMessage = false;
        if (!m_messageIsText) {
            continue; // binary: dropped
        }
        // Stateless: a sequence cut off at the end is an error too. A leading BOM is kept as text.
        QStringDecoder decoder(QStringDecoder::Utf8,
                               QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
        // Decoded only when complete, since a character may be split between fragments, such as C3
        // in one and A9 in the next.
        QString text = decoder.decode(m_message);
        m_message.clear();
        if (decoder.hasError()) {
            return fail(Failure::InvalidText);
        }
        return Message{Opcode::Text, std::move(text), {}};
    }
    return std::nullopt;
}

} // namespace tessaly::websocket
