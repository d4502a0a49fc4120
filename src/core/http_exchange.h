#pragma once

#include "http_answer_reader.h"

#include <chrono>
#include <functional>
#include <optional>
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>
#include <utility>

class QIODevice;

namespace tessaly {

class ClientConnection;

using HttpHeaders = QList<std::pair<QByteArray, QByteArray>>;

// A request head up to its last header line (no blank line yet), in one buffer sized for the
// head and `extraBytes` more, so that appending the rest never moves the secrets it carries and
// leaves no outgrown copy behind. The Host header carries the port unless it is `defaultPort`.
QByteArray httpRequestHead(const QByteArray& method, const QUrl& url, int defaultPort,
                           const HttpHeaders& headers, qsizetype extraBytes);

// What came back from one HTTP exchange. `complete` is false whenever no whole answer arrived:
// no connection, a TLS failure, a connection closed or cut before the answer ended, a limit
// that ran out, or an answer that breaks HTTP/1.1 framing.
struct HttpAnswer {
    bool complete = false;
    int status = 0;
    QByteArray contentType;
    QByteArray body;
};

// One HTTP/1.1 request over a connection of its own, written to the wire exactly once.
//
// Qt's pooled HTTP layer silently writes a request again on a fresh connection when the
// first one closes before any answer byte has arrived — for every method, a POST included,
// and with no public switch to turn that off. For a vault service that means an entry added
// twice, or a sealed body replayed. Here the socket is ours: the request is written once,
// and a connection that ends before the answer is whole ends the exchange as incomplete.
class HttpExchange : public QObject {
    Q_OBJECT

public:
    struct Request {
        QByteArray method;
        QUrl url; // http or https; path and query already percent-encoded
        HttpHeaders headers;
        std::optional<QByteArray> body; // sent with Content-Length when present
        // For https, the anchors the peer must chain to: its CA certificates (nullopt or none
        // listed: the system's).
        std::optional<QSslConfiguration> tls;
        // From the start until the request has been handed to the connection.
        std::chrono::milliseconds connectLimit{15'000};
        // Longest time without a byte going out or coming in.
        std::chrono::milliseconds noProgressLimit{30'000};
        // The largest body taken; a longer one ends the exchange as incomplete.
        qint64 maxBodyBytes = maxAnswerBytes;
        // When set, the body is written here as it arrives instead of being kept in the answer
        // (large downloads); a failed write ends the exchange as incomplete.
        QIODevice* bodySink = nullptr;
        // Called with the body bytes taken so far, after each arrival.
        std::function<void(qint64)> bodyProgress;
    };

    // The largest answer read: a vault listing is far below it; anything larger is not ours.
    static constexpr qsizetype maxAnswerBytes = 64 * 1024 * 1024;
    static constexpr qsizetype maxHeadBytes = HttpAnswerReader::maxHeadBytes;

    // Starts at once; `done` runs exactly once, from the event loop, never from inside
    // start(). An exchange destroyed before it finished reports an incomplete answer.
    static HttpExchange* start(Request request, std::function<void(HttpAnswer)> done, QObject* parent);

    ~HttpExchange() override;

private:
    HttpExchange(Request request, std::function<void(HttpAnswer)> done, QObject* parent);

    void begin();
    void connected();
    void readMore();
    void closedByPeer();
    void progress();
    void finish(HttpAnswer answer);
    void fail() { finish(HttpAnswer{}); }

    // Takes body bytes into the answer or the sink; false (after failing) when that fails.
    bool takeBody(QByteArrayView bytes);
    // Acts on what the reader made of the bytes so far.
    void readerSays(HttpAnswerReader::Progress progress);

    Request m_request;
    QByteArray m_sent; // the request as written
    std::function<void(HttpAnswer)> m_done;
    ClientConnection* m_socket = nullptr;
    QTimer m_connectTimer;
    QTimer m_progressTimer;

    HttpAnswerReader m_reader;
    bool m_finished = false;
    qint64 m_bodyTaken = 0;
    HttpAnswer m_answer;
};

} // namespace tessaly
