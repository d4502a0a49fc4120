#pragma once

#include <functional>
#include <optional>
#include <QByteArray>
#include <QByteArrayView>

namespace tessaly {

// Reads one HTTP/1.1 answer from the bytes of a connection as they arrive: the head (interim
// 1xx answers passed over), then the body as Content-Length, the chunked coding or the end of
// the connection frames it. Knows nothing of sockets, so every byte sequence can be tried on it.
class HttpAnswerReader {
public:
    enum class Progress {
        More,     // the answer is not whole yet
        Complete, // the answer is whole
        Failed,   // the bytes break HTTP/1.1 framing or a limit, or the body taker refused
    };

    static constexpr qsizetype maxHeadBytes = 64 * 1024;
    static constexpr qsizetype maxChunkLineBytes = 4096;

    // `takeBody` gets the body's bytes in order, `maxBodyBytes` of them at most; it returns false
    // to end reading.
    HttpAnswerReader(qint64 maxBodyBytes, std::function<bool(QByteArrayView)> takeBody);

    // More bytes arrived. Once Complete or Failed, the reader takes nothing more.
    Progress read(QByteArrayView bytes);
    // The connection ended after the bytes read so far: an answer framed by the end of the
    // connection is then whole; any other that is not whole yet has failed.
    Progress end();

    int status() const { return m_status; }
    const QByteArray& contentType() const { return m_contentType; }

private:
    enum class Framing { Length, Chunked, UntilClose, None };

    // Each returns More when it needs more bytes.
    Progress parseHead();
    Progress parseBody();
    Progress parseChunks();
    bool take(QByteArrayView bytes);
    Progress failed();

    qint64 m_maxBodyBytes;
    std::function<bool(QByteArrayView)> m_takeBody;
    QByteArray m_buffer;
    bool m_haveHead = false;
    Framing m_framing = Framing::None;
    qint64 m_remaining = 0;     // body bytes still expected (Length) or in this chunk (Chunked)
    bool m_inChunkData = false; // between a chunk's size line and its data's CRLF
    qint64 m_bodyTaken = 0;
    std::optional<Progress> m_done;
    int m_status = 0;
    QByteArray m_contentType;
};

} // namespace tessaly
