#pragma once

#include <core/json.h>
#include <cstdint>
#include <functional>
#include <optional>
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTcpServer>
#include <utility>
#include <vector>

namespace tessaly::testing {

using HeaderList = QList<std::pair<QByteArray, QByteArray>>;

// One request as it arrived on the wire.
struct RecordedRequest {
    QByteArray method;
    QByteArray target;  // the request-target exactly as sent, escapes untouched
    HeaderList headers; // in arrival order, names as sent
    QByteArray body;    // de-chunked when sent chunked
    int connection = 0; // which accepted connection carried it, counted from 1

    // First header of that name (case-insensitive); nullopt when absent.
    std::optional<QByteArray> header(QByteArrayView name) const;
    // Header names lower-cased, in arrival order.
    QList<QByteArray> headerNames() const;
};

// What the peer does with a request.
struct PeerAnswer {
    enum class Kind {
        Respond,  // status, content type, body
        Drop,     // closes the connection without answering
        Close,    // after closeDelayMs, writes closePrefix (maybe nothing) and closes gracefully
        Stall,    // keeps the connection open and never answers
        Truncate, // announces more body than it sends, then closes
    };

    Kind kind = Kind::Respond;
    int status = 200;
    QByteArray contentType = "application/json; charset=utf-8"; // empty: no Content-Type header
    QByteArray body;
    HeaderList extraHeaders;
    int closeDelayMs = 0;
    QByteArray closePrefix; // e.g. the start of a status line

    static PeerAnswer json(int status, const Json& value,
                           QByteArray contentType = "application/json; charset=utf-8");
    static PeerAnswer raw(int status, QByteArray contentType, QByteArray body);
    static PeerAnswer drop();
    // Reads the whole request, waits, maybe sends the first bytes of an answer, then closes
    // the connection in order (FIN, or TLS close_notify) without ever completing the answer.
    static PeerAnswer closeWithoutAnswer(int delayMs, QByteArray prefix = {});
    // Writes these bytes as they are, then closes in order: for framing the peer cannot script.
    static PeerAnswer wire(QByteArray bytes);
    static PeerAnswer stall();
    static PeerAnswer truncated(int status, QByteArray bodyStart);
};

// A small HTTP/1.1 peer on 127.0.0.1 for tests: records every request and answers as
// scripted. Honors "Connection: close" like a real server; otherwise keeps the connection
// for further requests. Optionally speaks TLS with a given certificate.
class HttpPeer : public QTcpServer {
    Q_OBJECT

public:
    explicit HttpPeer(QObject* parent = nullptr);
    ~HttpPeer() override;

    // Plain HTTP on a free loopback port.
    bool start();
    // TLS on a free loopback port with this certificate (PEM files).
    bool startTls(const QString& certificateFile, const QString& keyFile);
    // With TLS: accept connections but never answer the handshake.
    void setHandshakeStalled(bool stalled) { m_handshakeStalled = stalled; }

    // "http://127.0.0.1:port" or "https://127.0.0.1:port".
    QString baseUrl() const;

    // Answer for every request without a queued or handler answer.
    void setAnswer(PeerAnswer answer) { m_defaultAnswer = std::move(answer); }
    // Used before the default, one per request, in order.
    void enqueue(PeerAnswer answer) { m_queue.append(std::move(answer)); }
    // Decides the answer from the request; takes precedence over queue and default.
    void setHandler(std::function<PeerAnswer(const RecordedRequest&)> handler) {
        m_handler = std::move(handler);
    }

    const QList<RecordedRequest>& requests() const { return m_requests; }
    int connectionCount() const { return m_connections; }
    // Spins the event loop until `count` requests have arrived; false on timeout.
    bool waitForRequests(qsizetype count, int timeoutMs = 10000);

Q_SIGNALS:
    void requestReceived();

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    friend class PeerConnection;
    PeerAnswer answerFor(const RecordedRequest& request);
    void record(RecordedRequest request);

    bool m_tls = false;
    bool m_handshakeStalled = false;
    QSslCertificate m_certificate;
    QSslKey m_key;
    int m_connections = 0;
    PeerAnswer m_defaultAnswer;
    QList<PeerAnswer> m_queue;
    std::function<PeerAnswer(const RecordedRequest&)> m_handler;
    QList<RecordedRequest> m_requests;
};

// A throwaway certificate authority and a certificate for 127.0.0.1 / localhost that it
// signed, made with the openssl command in `directory`.
struct TestPki {
    QString caCertificate; // PEM
    QString serverCertificate;
    QString serverKey;
};
std::optional<TestPki> makeTestPki(const QString& directory, QString* error = nullptr);

// Opens the form body a client sent (ciphertext, iv, tag, in that order) as the service would;
// nullopt when it is not such a form or does not open under `key`.
std::optional<Json> openFormBody(const QByteArray& body, const std::vector<std::uint8_t>& key);

} // namespace tessaly::testing
