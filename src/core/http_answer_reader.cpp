/*
 * Turns the bytes of one HTTP/1.1 answer into a status, a content type and a run of body bytes.
 * read() appends each arrival to m_buffer; parseHead() and parseBody() cut what they have used off
 * its front, so an answer may be split at any byte. The head settles the framing once, and the
 * body is then read by it. Body bytes leave through take(), which holds the size limit. A Complete
 * or Failed outcome is kept in m_done and given again to later calls. The owner must call end()
 * when the connection ends, because a body framed by the close has no other end.
 */
#include "http_answer_reader.h"

#include <QList>

#include <algorithm>
#include <utility>

namespace tessaly {

namespace {

// Digits alone pass. toLongLong() would also accept a sign, as in "+5", so callers test the text
// here before converting it.
bool isDigits(QByteArrayView text) {
    if (text.isEmpty()) {
        return false;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// Fifteen hex digits stay below 2^60, so the value cannot overflow. "1a" gives 1, then 1 * 16 + 10
// = 26.
std::optional<qint64> parseHexSize(QByteArrayView text) {
    if (text.isEmpty() || text.size() > 15) {
        return std::nullopt;
    }
    qint64 value = 0;
    for (const char c : text) {
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        value = value * 16 + digit;
    }
    return value;
}

} // namespace

HttpAnswerReader::HttpAnswerReader(qint64 maxBodyBytes, std::function<bool(QByteArrayView)> takeBody)
    : m_maxBodyBytes(maxBodyBytes), m_takeBody(std::move(takeBody)) {}

HttpAnswerReader::Progress HttpAnswerReader::failed() {
    m_done = Progress::Failed;
    return Progress::Failed;
}

HttpAnswerReader::Progress HttpAnswerReader::read(QByteArrayView bytes) {
    if (m_done) {
        return *m_done;
    }
    m_buffer += bytes;
    if (!m_haveHead) {
        if (const Progress head = parseHead(); head != Progress::Complete) {
            return head;
        }
    }
    // Whatever followed the blank line is still in m_buffer, so the body is tried in the same
    // call; a 204 completes here without another byte.
    const Progress body = parseBody();
    if (body == Progress::Complete) {
        m_done = body;
    }
    return body;
}

HttpAnswerReader::Progress HttpAnswerReader::end() {
    if (m_done) {
        return *m_done;
    }
    // A whole Length or Chunked body would have set m_done already, so one that gets this far was
    // cut short.
    if (m_haveHead && m_framing == Framing::UntilClose) {
        m_done = Progress::Complete;
        return Progress::Complete;
    }
    return failed();
}

HttpAnswerReader::Progress HttpAnswerReader::parseHead() {
    while (!m_haveHead) {
        const qsizetype end = m_buffer.indexOf("\r\n\r\n");
        if (end < 0) {
            return m_buffer.size() > maxHeadBytes ? failed() : Progress::More;
        }
        // Splitting at '\n' leaves a '\r' on the lines before the last, which is why the status
        // line is trimmed and the field lines chopped.
        const QList<QByteArray> lines = m_buffer.left(end).split('\n');
        m_buffer.remove(0, end + 4);

        // "HTTP/1.1 200 OK"
        const QByteArray statusLine = lines.first().trimmed();
        const QByteArray code = statusLine.mid(9, 3);
        // The size test comes before statusLine[8] and keeps that index in range. "HTTP/1.1 200"
        // without a reason has exactly 12 bytes and passes; "HTTP/1.1 2000" fails at byte 12.
        if (!statusLine.startsWith("HTTP/1.") || statusLine.size() < 12 || statusLine[8] != ' ' ||
            !isDigits(code) || (statusLine.size() > 12 && statusLine[12] != ' ')) {
            return failed();
        }
        const int status = code.toInt();
        // Status codes start at 100; "000" to "099" are no answer, whatever follows them.
        if (status < 100) {
            return failed();
        }

        std::optional<qint64> contentLength;
        QByteArray transferEncoding;
        QByteArray contentType;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0) {
                return failed();
            }
            const QByteArray name = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            if (name == "content-length") {
                // Fifteen digits fit a qint64. A repeated field must agree with the first: 5 and 5
                // pass, 5 and 6 fail.
                if (!isDigits(value) || value.size() > 15 ||
                    (contentLength && *contentLength != value.toLongLong())) {
                    return failed();
                }
                contentLength = value.toLongLong();
            } else if (name == "transfer-encoding") {
                // Repeated fields are joined in order, so "gzip" followed by "chunked" becomes
                // "gzip,chunked" and the last coding can be found below.
                transferEncoding += (transferEncoding.isEmpty() ? "" : ",") + value.toLower();
            } else if (name == "content-type") {
                contentType = value;
            }
        }

        if (status >= 100 && status < 200) {
            // An interim answer (100 Continue, 103 Early Hints): the real one follows. We never
            // ask to switch protocols, so a 101 is not an answer we can read.
            if (status == 101) {
                return failed();
            }
            // The next round starts with fresh locals, so no field of the interim answer reaches
            // the real one.
            continue;
        }

        m_haveHead = true;
        m_status = status;
        m_contentType = contentType;
        // The order of these tests matters: 204 and 304 have no body even if they state a length,
        // and a transfer coding overrides Content-Length.
        if (status == 204 || status == 304) {
            m_framing = Framing::None;
        } else if (!transferEncoding.isEmpty()) {
            // The last coding decides: a chunked body ends with its last chunk, any other ends
            // with the connection.
            const QByteArray last = transferEncoding.split(',').last().trimmed();
            m_framing = last == "chunked" ? Framing::Chunked : Framing::UntilClose;
        } else if (contentLength) {
            if (*contentLength > m_maxBodyBytes) {
                return failed();
            }
            m_framing = Framing::Length;
            m_remaining = *contentLength;
        } else {
            m_framing = Framing::UntilClose;
        }
    }
    return Progress::Complete;
}

HttpAnswerReader::Progress HttpAnswerReader::parseBody() {
    switch (m_framing) {
    case Framing::None:
        return Progress::Complete;
    case Framing::Length: {
        // Bytes past the stated length stay in m_buffer: with 10 remaining and 12 buffered, 10 are
        // taken. A length of 0 completes at once.
        const qsizetype count = static_cast<qsizetype>(std::min<qint64>(m_remaining, m_buffer.size()));
        if (!take(QByteArrayView(m_buffer).first(count))) {
            return failed();
        }
        m_buffer.remove(0, count);
        m_remaining -= count;
        return m_remaining == 0 ? Progress::Complete : Progress::More;
    }
    case Framing::UntilClose:
        // This framing cannot complete here; end() decides it.
        if (!take(m_buffer)) {
            return failed();
        }
        m_buffer.clear();
        return Progress::More;
    case Framing::Chunked:
        return parseChunks();
    }
    return Progress::More;
}

// m_inChunkData remembers whether a size line or chunk data comes next, so parsing can resume
// after any arrival. For "5\r\nhello\r\n0\r\n\r\n" it reads 5, passes on "hello", drops the CRLF,
// then reads 0 and the empty line and is Complete.
HttpAnswerReader::Progress HttpAnswerReader::parseChunks() {
    for (;;) {
        if (!m_inChunkData) {
            const qsizetype lineEnd = m_buffer.indexOf("\r\n");
            if (lineEnd < 0) {
                return m_buffer.size() > maxChunkLineBytes ? failed() : Progress::More;
            }
            QByteArrayView sizeText = QByteArrayView(m_buffer).first(lineEnd);
            if (const qsizetype semicolon = sizeText.indexOf(';'); semicolon >= 0) {
                sizeText = sizeText.first(semicolon);
            }
            const std::optional<qint64> size = parseHexSize(sizeText.trimmed());
            // The announced size is held against the limit before any of the chunk's data is
            // taken.
            if (!size || m_bodyTaken + *size > m_maxBodyBytes) {
                return failed();
            }
            if (*size == 0) {
                // The last chunk; then optional trailer fields and an empty line.
                if (m_buffer.mid(lineEnd + 2).startsWith("\r\n")) {
                    return Progress::Complete;
                }
                if (m_buffer.indexOf("\r\n\r\n", lineEnd) >= 0) {
                    return Progress::Complete;
                }
                // The size line has not been removed, so the next read() parses the zero again and
                // searches the trailer with more bytes at hand.
                return m_buffer.size() > maxHeadBytes ? failed() : Progress::More;
            }
            m_buffer.remove(0, lineEnd + 2);
            m_remaining = *size;
            m_inChunkData = true;
        }
        const qsizetype count = static_cast<qsizetype>(std::min<qint64>(m_remaining, m_buffer.size()));
        if (!take(QByteArrayView(m_buffer).first(count))) {
            return failed();
        }
        m_buffer.remove(0, count);
        m_remaining -= count;
        // The data may be whole while its CRLF is still on the way. m_inChunkData then stays true,
        // and the next call takes 0 bytes and goes on to the CRLF test.
        if (m_remaining > 0 || m_buffer.size() < 2) {
            return Progress::More;
        }
        if (!m_buffer.startsWith("\r\n")) {
            return failed();
        }
        m_buffer.remove(0, 2);
        m_inChunkData = false;
    }
}

// Empty input succeeds without reaching the callback. The limit test matters most for a body
// framed by the close, whose size is not known beforehand.
bool HttpAnswerReader::take(QByteArrayView bytes) {
    if (bytes.isEmpty()) {
        return true;
    }
    if (m_bodyTaken + bytes.size() > m_maxBodyBytes) {
        return false;
    }
    m_bodyTaken += bytes.size();
    return m_takeBody(bytes);
}

} // namespace tessaly
