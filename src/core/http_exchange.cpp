#include "http_exchange.h"

#include "secret_wipe.h"

#include <QCoreApplication>
#include <QIODevice>
#include <QSslSocket>
#include <QTcpSocket>

namespace tessaly {

namespace {

constexpr qsizetype maxChunkLineBytes = 4096;

// Runs `done` from the event loop of the application's thread; directly when there is no
// application any more (nothing would ever run it otherwise).
void deliverLater(std::function<void(HttpAnswer)> done, HttpAnswer answer) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        done(std::move(answer));
        return;
    }
    QMetaObject::invokeMethod(
        app, [done = std::move(done), answer = std::move(answer)]() mutable { done(std::move(answer)); },
        Qt::QueuedConnection);
}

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

QByteArray requestTarget(const QUrl& url) {
    QByteArray target = url.path(QUrl::FullyEncoded).toUtf8();
    if (target.isEmpty()) {
        target = "/";
    }
    if (url.hasQuery()) {
        target += '?' + url.query(QUrl::FullyEncoded).toUtf8();
    }
    return target;
}

QByteArray hostHeader(const QUrl& url, int defaultPort) {
    QByteArray host = url.host(QUrl::FullyEncoded).toUtf8();
    if (host.contains(':')) {
        host = '[' + host + ']';
    }
    if (url.port() != -1 && url.port() != defaultPort) {
        host += ':' + QByteArray::number(url.port());
    }
    return host;
}

} // namespace

HttpExchange* HttpExchange::start(Request request, std::function<void(HttpAnswer)> done, QObject* parent) {
    auto* exchange = new HttpExchange(std::move(request), std::move(done), parent);
    exchange->begin();
    return exchange;
}

HttpExchange::HttpExchange(Request request, std::function<void(HttpAnswer)> done, QObject* parent)
    : QObject(parent), m_request(std::move(request)), m_done(std::move(done)) {
    m_connectTimer.setSingleShot(true);
    m_progressTimer.setSingleShot(true);
    connect(&m_connectTimer, &QTimer::timeout, this, &HttpExchange::fail);
    connect(&m_progressTimer, &QTimer::timeout, this, &HttpExchange::fail);
}

HttpExchange::~HttpExchange() {
    if (!m_finished) {
        m_finished = true;
        if (m_socket) {
            m_socket->disconnect(this);
        }
        deliverLater(std::move(m_done), HttpAnswer{});
    }
    // The socket's write buffer may share the request bytes; it goes first, so that this is the
    // last holder of the token in the headers and can wipe it.
    delete m_socket;
    m_socket = nullptr;
    wipe(m_sent);
    for (auto& header : m_request.headers) {
        wipe(header.second);
    }
}

void HttpExchange::begin() {
    const QUrl& url = m_request.url;
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != u"http" && scheme != u"https")) {
        fail();
        return;
    }
    m_connectTimer.start(m_request.connectLimit);

    if (scheme == u"https") {
        auto* socket = new QSslSocket(this);
        socket->setSslConfiguration(m_request.tls.value_or(QSslConfiguration::defaultConfiguration()));
        socket->setPeerVerifyMode(QSslSocket::VerifyPeer);
        m_socket = socket;
        connect(socket, &QSslSocket::encrypted, this, &HttpExchange::connected);
    } else {
        m_socket = new QTcpSocket(this);
        connect(m_socket, &QTcpSocket::connected, this, &HttpExchange::connected);
    }
    connect(m_socket, &QTcpSocket::readyRead, this, &HttpExchange::readMore);
    connect(m_socket, &QTcpSocket::bytesWritten, this, &HttpExchange::progress);
    connect(m_socket, &QTcpSocket::disconnected, this, &HttpExchange::closedByPeer);
    connect(m_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        if (error == QAbstractSocket::RemoteHostClosedError) {
            closedByPeer();
        } else {
            fail();
        }
    });

    const quint16 defaultPort = scheme == u"https" ? 443 : 80;
    if (auto* tls = qobject_cast<QSslSocket*>(m_socket)) {
        tls->connectToHostEncrypted(url.host(), static_cast<quint16>(url.port(defaultPort)));
    } else {
        m_socket->connectToHost(url.host(), static_cast<quint16>(url.port(defaultPort)));
    }
}

void HttpExchange::connected() {
    if (m_finished) {
        return;
    }
    m_connectTimer.stop();
    const int defaultPort = m_request.url.scheme().toLower() == u"https" ? 443 : 80;
    // The request carries the bearer token: it is built in one buffer sized up front, so no
    // outgrown partial copy is left behind, and that buffer is wiped when the exchange goes.
    const QByteArray target = requestTarget(m_request.url);
    const QByteArray host = hostHeader(m_request.url, defaultPort);
    const QByteArray length = m_request.body ? QByteArray::number(m_request.body->size()) : QByteArray();
    qsizetype size = m_request.method.size() + 1 + target.size() + 11 + 6 + host.size() + 2 + 2;
    for (const auto& [name, value] : m_request.headers) {
        size += name.size() + 2 + value.size() + 2;
    }
    if (m_request.body) {
        size += 16 + length.size() + 2 + m_request.body->size();
    }
    m_sent.reserve(size);
    m_sent.append(m_request.method).append(' ').append(target).append(" HTTP/1.1\r\n");
    m_sent.append("Host: ").append(host).append("\r\n");
    for (const auto& [name, value] : m_request.headers) {
        m_sent.append(name).append(": ").append(value).append("\r\n");
    }
    if (m_request.body) {
        m_sent.append("Content-Length: ").append(length).append("\r\n");
    }
    m_sent.append("\r\n");
    if (m_request.body) {
        m_sent.append(*m_request.body);
    }
    // Written once. Whatever happens to this connection from here on, nothing is sent again.
    m_socket->write(m_sent);
    m_progressTimer.start(m_request.noProgressLimit);
}

void HttpExchange::progress() {
    if (!m_finished && m_progressTimer.isActive()) {
        m_progressTimer.start(m_request.noProgressLimit);
    }
}

void HttpExchange::readMore() {
    if (m_finished) {
        return;
    }
    m_buffer += m_socket->readAll();
    progress();
    if (!m_haveHead && !parseHead()) {
        return;
    }
    if (!m_finished && parseBody()) {
        m_answer.complete = true;
        finish(std::move(m_answer));
    }
}

void HttpExchange::closedByPeer() {
    if (m_finished) {
        return;
    }
    // Bytes that arrived together with the close are still part of the answer.
    if (m_socket->bytesAvailable() > 0) {
        readMore();
        if (m_finished) {
            return;
        }
    }
    if (m_haveHead && m_framing == Framing::UntilClose) {
        m_answer.complete = true;
        finish(std::move(m_answer));
        return;
    }
    fail();
}

void HttpExchange::finish(HttpAnswer answer) {
    if (m_finished) {
        return;
    }
    m_finished = true;
    m_connectTimer.stop();
    m_progressTimer.stop();
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
    deliverLater(std::move(m_done), std::move(answer));
    deleteLater();
}

bool HttpExchange::parseHead() {
    while (!m_haveHead) {
        const qsizetype end = m_buffer.indexOf("\r\n\r\n");
        if (end < 0) {
            if (m_buffer.size() > maxHeadBytes) {
                fail();
            }
            return false;
        }
        const QList<QByteArray> lines = m_buffer.left(end).split('\n');
        m_buffer.remove(0, end + 4);

        // "HTTP/1.1 200 OK"
        const QByteArray statusLine = lines.first().trimmed();
        const QByteArray code = statusLine.mid(9, 3);
        if (!statusLine.startsWith("HTTP/1.") || statusLine.size() < 12 || statusLine[8] != ' ' ||
            !isDigits(code) || (statusLine.size() > 12 && statusLine[12] != ' ')) {
            fail();
            return false;
        }
        const int status = code.toInt();

        std::optional<qint64> contentLength;
        QByteArray transferEncoding;
        QByteArray contentType;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0) {
                fail();
                return false;
            }
            const QByteArray name = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            if (name == "content-length") {
                if (!isDigits(value) || value.size() > 15 ||
                    (contentLength && *contentLength != value.toLongLong())) {
                    fail();
                    return false;
                }
                contentLength = value.toLongLong();
            } else if (name == "transfer-encoding") {
                transferEncoding += (transferEncoding.isEmpty() ? "" : ",") + value.toLower();
            } else if (name == "content-type") {
                contentType = value;
            }
        }

        if (status >= 100 && status < 200) {
            // An interim answer (100 Continue, 103 Early Hints): the real one follows. We never
            // ask to switch protocols, so a 101 is not an answer we can read.
            if (status == 101) {
                fail();
                return false;
            }
            continue;
        }

        m_haveHead = true;
        m_answer.status = status;
        m_answer.contentType = contentType;
        if (status == 204 || status == 304) {
            m_framing = Framing::None;
        } else if (!transferEncoding.isEmpty()) {
            // The last coding decides: a chunked body ends with its last chunk, any other ends
            // with the connection.
            const QByteArray last = transferEncoding.split(',').last().trimmed();
            m_framing = last == "chunked" ? Framing::Chunked : Framing::UntilClose;
        } else if (contentLength) {
            if (*contentLength > m_request.maxBodyBytes) {
                fail();
                return false;
            }
            m_framing = Framing::Length;
            m_remaining = *contentLength;
        } else {
            m_framing = Framing::UntilClose;
        }
    }
    return true;
}

bool HttpExchange::parseBody() {
    switch (m_framing) {
    case Framing::None:
        return true;
    case Framing::Length: {
        const qsizetype take = static_cast<qsizetype>(std::min<qint64>(m_remaining, m_buffer.size()));
        if (!takeBody(QByteArrayView(m_buffer).first(take))) {
            return false;
        }
        m_buffer.remove(0, take);
        m_remaining -= take;
        return m_remaining == 0;
    }
    case Framing::UntilClose:
        if (takeBody(m_buffer)) {
            m_buffer.clear();
        }
        return false;
    case Framing::Chunked:
        return parseChunks();
    }
    return false;
}

bool HttpExchange::parseChunks() {
    for (;;) {
        if (!m_inChunkData) {
            const qsizetype lineEnd = m_buffer.indexOf("\r\n");
            if (lineEnd < 0) {
                if (m_buffer.size() > maxChunkLineBytes) {
                    fail();
                }
                return false;
            }
            QByteArrayView sizeText = QByteArrayView(m_buffer).first(lineEnd);
            if (const qsizetype semicolon = sizeText.indexOf(';'); semicolon >= 0) {
                sizeText = sizeText.first(semicolon);
            }
            const std::optional<qint64> size = parseHexSize(sizeText.trimmed());
            if (!size || m_bodyTaken + *size > m_request.maxBodyBytes) {
                fail();
                return false;
            }
            if (*size == 0) {
                // The last chunk; then optional trailer fields and an empty line.
                if (m_buffer.mid(lineEnd + 2).startsWith("\r\n")) {
                    return true;
                }
                if (m_buffer.indexOf("\r\n\r\n", lineEnd) >= 0) {
                    return true;
                }
                if (m_buffer.size() > maxHeadBytes) {
                    fail();
                }
                return false;
            }
            m_buffer.remove(0, lineEnd + 2);
            m_remaining = *size;
            m_inChunkData = true;
        }
        const qsizetype take = static_cast<qsizetype>(std::min<qint64>(m_remaining, m_buffer.size()));
        if (!takeBody(QByteArrayView(m_buffer).first(take))) {
            return false;
        }
        m_buffer.remove(0, take);
        m_remaining -= take;
        if (m_remaining > 0 || m_buffer.size() < 2) {
            return false;
        }
        if (!m_buffer.startsWith("\r\n")) {
            fail();
            return false;
        }
        m_buffer.remove(0, 2);
        m_inChunkData = false;
    }
}

bool HttpExchange::takeBody(QByteArrayView bytes) {
    if (bytes.isEmpty()) {
        return true;
    }
    if (m_bodyTaken + bytes.size() > m_request.maxBodyBytes) {
        fail();
        return false;
    }
    if (m_request.bodySink) {
        if (m_request.bodySink->write(bytes.data(), bytes.size()) != bytes.size()) {
            fail();
            return false;
        }
    } else {
        m_answer.body += bytes;
    }
    m_bodyTaken += bytes.size();
    if (m_request.bodyProgress) {
        m_request.bodyProgress(m_bodyTaken);
    }
    // The callback may have ended the exchange.
    return !m_finished;
}

} // namespace tessaly
