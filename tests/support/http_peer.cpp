/*
 * Runs a scripted HTTP/1.1 server on the loopback interface, and adds helpers that make its TLS
 * certificates and open encrypted form bodies. Each accepted socket gets a PeerConnection, which
 * buffers bytes until a whole request is there, asks the HttpPeer for an answer, has the request
 * recorded, and then sends, delays, cuts short or withholds the reply. Script and request list
 * belong to the HttpPeer and are shared by its connections, so a queued answer goes to whichever
 * request is completed first. Sockets and timers are driven by the Qt event loop, which must keep
 * running on the peer's thread. For TLS, makeTestPki() comes first and its server files go to
 * startTls().
 */
#include "http_peer.h"

#include <protocol/envelope.h>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

namespace tessaly::testing {

namespace {

QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// Decodes a chunked body from `data`; nullopt until all of it has arrived. `consumed` is
// set to the bytes the body took, trailers included.
std::optional<QByteArray> dechunk(const QByteArray& data, qsizetype& consumed) {
    // For "5\r\nhello\r\n0\r\n\r\n" the first size is 5, so the data starts at 3 and pos moves on
    // to 10; the zero chunk found there ends the body with `consumed` at 15.
    QByteArray body;
    qsizetype pos = 0;
    for (;;) {
        const qsizetype lineEnd = data.indexOf("\r\n", pos);
        if (lineEnd < 0) {
            return std::nullopt;
        }
        QByteArray sizeText = data.mid(pos, lineEnd - pos);
        // A chunk extension after the semicolon would make the hexadecimal parse fail, so it is
        // cut off first.
        if (const qsizetype semicolon = sizeText.indexOf(';'); semicolon >= 0) {
            sizeText.truncate(semicolon);
        }
        bool ok = false;
        const qsizetype size = sizeText.trimmed().toLongLong(&ok, 16);
        if (!ok) {
            return std::nullopt;
        }
        pos = lineEnd + 2;
        if (size == 0) {
            // Stepping back two bytes starts the search at the CRLF of the zero-size line itself.
            // Without trailers, that CRLF is the first half of the blank line that ends the body.
            const qsizetype end = data.indexOf("\r\n\r\n", pos - 2);
            if (end < 0) {
                return std::nullopt;
            }
            consumed = end + 4;
            return body;
        }
        // The two extra bytes are the CRLF behind the chunk data, which must have arrived as well
        // because pos skips over it.
        if (data.size() < pos + size + 2) {
            return std::nullopt;
        }
        body += data.mid(pos, size);
        pos += size + 2;
    }
}

} // namespace

std::optional<QByteArray> RecordedRequest::header(QByteArrayView name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return std::nullopt;
}

QList<QByteArray> RecordedRequest::headerNames() const {
    QList<QByteArray> names;
    for (const auto& header : headers) {
        names.append(header.first.toLower());
    }
    return names;
}

PeerAnswer PeerAnswer::json(int status, const Json& value, QByteArray contentType) {
    const std::string text = value.dump();
    // The explicit length makes QByteArray copy the text, so the answer does not depend on the
    // local string.
    return raw(status, std::move(contentType), QByteArray(text.data(), static_cast<qsizetype>(text.size())));
}

PeerAnswer PeerAnswer::raw(int status, QByteArray contentType, QByteArray body) {
    PeerAnswer answer;
    answer.status = status;
    answer.contentType = std::move(contentType);
    answer.body = std::move(body);
    return answer;
}

PeerAnswer PeerAnswer::drop() {
    PeerAnswer answer;
    answer.kind = Kind::Drop;
    return answer;
}

PeerAnswer PeerAnswer::closeWithoutAnswer(int delayMs, QByteArray prefix) {
    PeerAnswer answer;
    answer.kind = Kind::Close;
    answer.closeDelayMs = delayMs;
    answer.closePrefix = std::move(prefix);
    return answer;
}

PeerAnswer PeerAnswer::wire(QByteArray bytes) {
    // The Close path writes its prefix without adding a head, so a prefix may just as well be a
    // complete response.
    return closeWithoutAnswer(0, std::move(bytes));
}

PeerAnswer PeerAnswer::stall() {
    PeerAnswer answer;
    answer.kind = Kind::Stall;
    return answer;
}

PeerAnswer PeerAnswer::truncated(int status, QByteArray bodyStart) {
    PeerAnswer answer = raw(status, "application/json; charset=utf-8", std::move(bodyStart));
    answer.kind = Kind::Truncate;
    return answer;
}

// One accepted connection: buffers bytes, cuts them into requests, writes the answers.
class PeerConnection : public QObject {
public:
    PeerConnection(HttpPeer* peer, QTcpSocket* socket, int index)
        : QObject(peer), m_peer(peer), m_socket(socket), m_index(index) {
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, &PeerConnection::readMore);
        // Deletion has to be deferred: abort() in handle() emits this signal while readMore() is
        // still on the stack and about to check m_stalled and m_socket again. The socket goes with
        // the connection, being its child.
        connect(socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
    }

    // Swaps the parsing slot for one that throws the bytes away, so a TLS client's handshake is
    // taken off the socket but never parsed as HTTP or answered.
    void ignoreEverything() {
        disconnect(m_socket, &QTcpSocket::readyRead, this, nullptr);
        connect(m_socket, &QTcpSocket::readyRead, this, [this] { m_socket->readAll(); });
    }

private:
    void readMore() {
        m_buffer += m_socket->readAll();
        // One read may bring several requests, and readyRead does not fire again for bytes already
        // moved to m_buffer, so the loop goes on until no whole request is left. It also ends once
        // an answer has stalled or closed the connection.
        while (!m_stalled && m_socket->state() == QAbstractSocket::ConnectedState) {
            std::optional<RecordedRequest> request = takeRequest();
            if (!request) {
                return;
            }
            handle(*request);
        }
    }

    // Removes a request from m_buffer only when all of it is there; until then it returns nullopt
    // and the next arrival parses again from the start. With the blank line at 100 and a
    // Content-Length of 20, the body starts at 104 and 124 bytes are needed and then removed,
    // leaving the next request at the front.
    std::optional<RecordedRequest> takeRequest() {
        const qsizetype headEnd = m_buffer.indexOf("\r\n\r\n");
        if (headEnd < 0) {
            return std::nullopt;
        }
        const QList<QByteArray> lines = m_buffer.left(headEnd).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        RecordedRequest request;
        request.method = requestLine.value(0);
        request.target = requestLine.value(1);
        request.connection = m_index;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            // The head was cut before its final CRLF, so the last line has no '\r' to chop while
            // the others normally do.
            const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
            const qsizetype colon = line.indexOf(':');
            if (colon > 0) {
                request.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
            }
        }
        const qsizetype bodyStart = headEnd + 4;
        const QByteArray transferEncoding =
            request.header("Transfer-Encoding").value_or(QByteArray()).toLower();
        // Chunked framing is checked first and wins over a Content-Length. dechunk() sees only the
        // part after the head, so `consumed` counts from bodyStart.
        if (transferEncoding.contains("chunked")) {
            qsizetype consumed = 0;
            std::optional<QByteArray> body = dechunk(m_buffer.mid(bodyStart), consumed);
            if (!body) {
                return std::nullopt;
            }
            request.body = *body;
            m_buffer.remove(0, bodyStart + consumed);
            return request;
        }
        // Without a Content-Length the body is taken as empty, so a plain GET is complete at its
        // blank line.
        const qsizetype length = request.header("Content-Length").value_or("0").toLongLong();
        if (m_buffer.size() < bodyStart + length) {
            return std::nullopt;
        }
        request.body = m_buffer.mid(bodyStart, length);
        m_buffer.remove(0, bodyStart + length);
        return request;
    }

    void handle(const RecordedRequest& request) {
        // The answer is chosen before the request is recorded, so a handler that looks at
        // requests() finds only the earlier ones.
        const PeerAnswer answer = m_peer->answerFor(request);
        const bool closeAfter =
            request.header("Connection").value_or(QByteArray()).toLower().contains("close");
        // Recording comes before any reply is written: a client that has its answer can count on
        // the request being in requests().
        m_peer->record(request);
        switch (answer.kind) {
        case PeerAnswer::Kind::Drop:
            m_socket->abort();
            return;
        case PeerAnswer::Kind::Stall:
            m_stalled = true;
            return;
        case PeerAnswer::Kind::Close:
            // Requests that arrive during the delay are buffered but not answered, since
            // readMore() stops at this flag.
            m_stalled = true;
            // With `this` as context the timer is dropped if the connection is deleted first, as
            // happens when the client hangs up during the delay. The answer is captured by value
            // because the local one is gone by then.
            QTimer::singleShot(answer.closeDelayMs, this, [socket = QPointer<QTcpSocket>(m_socket), answer] {
                if (!socket) {
                    return;
                }
                if (!answer.closePrefix.isEmpty()) {
                    socket->write(answer.closePrefix);
                    socket->flush();
                }
                socket->disconnectFromHost();
            });
            return;
        case PeerAnswer::Kind::Respond:
        case PeerAnswer::Kind::Truncate:
            break;
        }
        const bool truncate = answer.kind == PeerAnswer::Kind::Truncate;
        QByteArray head =
            "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + reasonPhrase(answer.status) + "\r\n";
        if (!answer.contentType.isEmpty()) {
            head += "Content-Type: " + answer.contentType + "\r\n";
        }
        // A truncated answer announces 100 bytes too many: with a 10-byte body the client is told
        // 110 and sees the connection close while still waiting for the rest.
        head += "Content-Length: " + QByteArray::number(answer.body.size() + (truncate ? 100 : 0)) + "\r\n";
        for (const auto& [name, value] : answer.extraHeaders) {
            head += name + ": " + value + "\r\n";
        }
        if (closeAfter || truncate) {
            head += "Connection: close\r\n";
        }
        head += "\r\n";
        m_socket->write(head + answer.body);
        if (closeAfter || truncate) {
            // Unlike abort(), this lets the bytes still waiting in the socket go out before it
            // closes.
            m_socket->disconnectFromHost();
        }
    }

    HttpPeer* m_peer;
    QTcpSocket* m_socket;
    int m_index;
    QByteArray m_buffer;
    bool m_stalled = false;
};

HttpPeer::HttpPeer(QObject* parent) : QTcpServer(parent) {}

HttpPeer::~HttpPeer() = default;

bool HttpPeer::start() {
    m_tls = false;
    return listen(QHostAddress::LocalHost, 0);
}

bool HttpPeer::startTls(const QString& certificateFile, const QString& keyFile) {
    QFile certificate(certificateFile);
    QFile key(keyFile);
    if (!certificate.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly)) {
        return false;
    }
    m_certificate = QSslCertificate(&certificate, QSsl::Pem);
    // Only an EC key in PEM form loads here, which is the kind makeTestPki() creates; another kind
    // gives a null key and the start fails.
    m_key = QSslKey(&key, QSsl::Ec, QSsl::Pem);
    if (m_certificate.isNull() || m_key.isNull()) {
        return false;
    }
    // Set only once both files have loaded, because incomingConnection() and baseUrl() choose
    // between TLS and plain HTTP by this flag.
    m_tls = true;
    return listen(QHostAddress::LocalHost, 0);
}

QString HttpPeer::baseUrl() const {
    return (m_tls ? QStringLiteral("https://127.0.0.1:") : QStringLiteral("http://127.0.0.1:")) +
           QString::number(serverPort());
}

bool HttpPeer::waitForRequests(qsizetype count, int timeoutMs) {
    // Counts all requests since the peer was created, not since this call: after two requests,
    // waiting for one more takes a `count` of 3.
    return QTest::qWaitFor([&] { return m_requests.size() >= count; }, timeoutMs);
}

void HttpPeer::incomingConnection(qintptr descriptor) {
    // Counted before any handshake, so connectionCount() includes TLS clients that never get as
    // far as a request.
    ++m_connections;
    if (!m_tls) {
        auto* socket = new QTcpSocket;
        socket->setSocketDescriptor(descriptor);
        new PeerConnection(this, socket, m_connections);
        return;
    }
    auto* socket = new QSslSocket;
    socket->setSocketDescriptor(descriptor);
    auto* connection = new PeerConnection(this, socket, m_connections);
    // Looked at once per accepted connection, so changing the setting leaves existing connections
    // as they are.
    if (m_handshakeStalled) {
        connection->ignoreEverything();
        return;
    }
    socket->setLocalCertificate(m_certificate);
    socket->setPrivateKey(m_key);
    socket->setPeerVerifyMode(QSslSocket::VerifyNone);
    // A client that rejects the certificate just goes away; nothing to report here.
    connect(socket, &QSslSocket::sslErrors, socket, [socket] { socket->abort(); });
    socket->startServerEncryption();
}

PeerAnswer HttpPeer::answerFor(const RecordedRequest& request) {
    if (m_handler) {
        return m_handler(request);
    }
    if (!m_queue.isEmpty()) {
        // Each queued answer serves once: with two queued, the third request gets the default.
        // While a handler is set the queue is not touched.
        return m_queue.takeFirst();
    }
    return m_defaultAnswer;
}

void HttpPeer::record(RecordedRequest request) {
    // Appended before the signal, so a slot connected to it already finds the request in
    // requests().
    m_requests.append(std::move(request));
    Q_EMIT requestReceived();
}

std::optional<TestPki> makeTestPki(const QString& directory, QString* error) {
    auto run = [&](const QStringList& arguments) {
        QProcess openssl;
        openssl.setWorkingDirectory(directory);
        // Merging the channels puts openssl's error output into the message built below.
        openssl.setProcessChannelMode(QProcess::MergedChannels);
        openssl.start(QStringLiteral("openssl"), arguments);
        if (!openssl.waitForFinished(60000) || openssl.exitStatus() != QProcess::NormalExit ||
            openssl.exitCode() != 0) {
            if (error) {
                *error = QStringLiteral("openssl %1 failed: %2")
                             .arg(arguments.value(0), QString::fromLocal8Bit(openssl.readAll()));
            }
            return false;
        }
        return true;
    };

    QFile extensions(directory + QStringLiteral("/server.ext"));
    if (!extensions.open(QIODevice::WriteOnly)) {
        if (error) {
            *error = QStringLiteral("cannot write %1").arg(extensions.fileName());
        }
        return std::nullopt;
    }
    extensions.write("basicConstraints=CA:FALSE\n"
                     "keyUsage=critical,digitalSignature,keyAgreement\n"
                     "extendedKeyUsage=serverAuth\n"
                     "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    // Closing flushes the file, which the signing command below reads from disk.
    extensions.close();

    // The keys are written without a passphrase, as startTls() has none to offer when it loads the
    // server's.
    const QStringList ecKey{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                            QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    // The order matters: first the self-signed CA, then the server's key and signing request, then
    // the certificate signed with the CA's key. The chain stops at the first failure, so `error`
    // describes that step.
    const bool made =
        run(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ecKey +
            QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"),
                        QStringLiteral("ca.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                        QStringLiteral("-subj"), QStringLiteral("/CN=Loopback Test CA"),
                        QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                        QStringLiteral("-addext"),
                        QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")}) &&
        run(QStringList{QStringLiteral("req")} + ecKey +
            QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"), QStringLiteral("-out"),
                        QStringLiteral("server.csr"), QStringLiteral("-subj"),
                        QStringLiteral("/CN=127.0.0.1")}) &&
        run(QStringList{QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                        QStringLiteral("server.csr"), QStringLiteral("-CA"), QStringLiteral("ca.pem"),
                        QStringLiteral("-CAkey"), QStringLiteral("ca.key"), QStringLiteral("-CAcreateserial"),
                        QStringLiteral("-out"), QStringLiteral("server.pem"), QStringLiteral("-days"),
                        QStringLiteral("2"), QStringLiteral("-extfile"), QStringLiteral("server.ext")});
    if (!made) {
        return std::nullopt;
    }
    return TestPki{directory + QStringLiteral("/ca.pem"), directory + QStringLiteral("/server.pem"),
                   directory + QStringLiteral("/server.key")};
}

std::optional<Json> openFormBody(const QByteArray& body, const std::vector<std::uint8_t>& key) {
    const auto fields = protocol::formDecode(body.toStdString());
    if (!fields || fields->size() != 3 || (*fields)[0].first != "ciphertext" || (*fields)[1].first != "iv" ||
        (*fields)[2].first != "tag") {
        return std::nullopt;
    }
    const Json envelope{
        {"ciphertext", (*fields)[0].second}, {"iv", (*fields)[1].second}, {"tag", (*fields)[2].second}};
    // Only an EnvelopeError becomes nullopt; other exceptions reach the caller.
    try {
        return protocol::openSentForm(key, envelope);
    } catch (const protocol::EnvelopeError&) {
        return std::nullopt;
    }
}

} // namespace tessaly::testing
