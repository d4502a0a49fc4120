/*
 * Carries one HTTP request from its URL to a single HttpAnswer. begin() opens the connection,
 * connected() writes the request, and readMore() and closedByPeer() feed the reader, whose verdict
 * readerSays() acts on. An exchange ends in finish() or, if it is deleted earlier, in the
 * destructor; m_finished lets just one of them hand m_done to deliverLater(). One timer runs until
 * the request is written, a second one from then on, restarted whenever bytes move.
 */
#include "http_exchange.h"

#include "client_connection.h"
#include "secret_wipe.h"

#include <QCoreApplication>
#include <QIODevice>

namespace tessaly {

namespace {

// Runs `done` from the event loop of the application's thread; directly when there is no
// application any more (nothing would ever run it otherwise).
void deliverLater(std::function<void(HttpAnswer)> done, HttpAnswer answer) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        done(std::move(answer));
        return;
    }
    // Queued on the application object, not on the exchange, so the call still runs after the
    // exchange is gone.
    QMetaObject::invokeMethod(
        app, [done = std::move(done), answer = std::move(answer)]() mutable { done(std::move(answer)); },
        Qt::QueuedConnection);
}

} // namespace

QByteArray httpRequestHead(const QByteArray& method, const QUrl& url, int defaultPort,
                           const HttpHeaders& headers, qsizetype extraBytes) {
    QByteArray target = url.path(QUrl::FullyEncoded).toUtf8();
    if (target.isEmpty()) {
        target = "/";
    }
    if (url.hasQuery()) {
        target += '?' + url.query(QUrl::FullyEncoded).toUtf8();
    }
    QByteArray host = url.host(QUrl::FullyEncoded).toUtf8();
    // An IPv6 address needs brackets here, or its colons would run into the port: "::1" becomes
    // "[::1]".
    if (host.contains(':')) {
        host = '[' + host + ']';
    }
    if (url.port() != -1 && url.port() != defaultPort) {
        host += ':' + QByteArray::number(url.port());
    }

    // The numbers count the fixed text appended below: 11 for " HTTP/1.1\r\n", 6 for "Host: ", 2
    // for each line end. Change them along with that text, or the buffer may have to grow and
    // leave a copy behind.
    qsizetype size = method.size() + 1 + target.size() + 11 + 6 + host.size() + 2 + extraBytes;
    for (const auto& [name, value] : headers) {
        size += name.size() + 2 + value.size() + 2;
    }
    QByteArray head;
    head.reserve(size);
    head.append(method).append(' ').append(target).append(" HTTP/1.1\r\n");
    head.append("Host: ").append(host).append("\r\n");
    for (const auto& [name, value] : headers) {
        head.append(name).append(": ").append(value).append("\r\n");
    }
    return head;
}

HttpExchange* HttpExchange::start(Request request, std::function<void(HttpAnswer)> done, QObject* parent) {
    auto* exchange = new HttpExchange(std::move(request), std::move(done), parent);
    exchange->begin();
    return exchange;
}

// m_request is declared before m_reader and so is already filled when its maxBodyBytes is read;
// the parameter has been moved from by then.
HttpExchange::HttpExchange(Request request, std::function<void(HttpAnswer)> done, QObject* parent)
    : QObject(parent), m_request(std::move(request)), m_done(std::move(done)),
      m_reader(m_request.maxBodyBytes, [this](QByteArrayView bytes) { return takeBody(bytes); }) {
    m_connectTimer.setSingleShot(true);
    m_progressTimer.setSingleShot(true);
    connect(&m_connectTimer, &QTimer::timeout, this, &HttpExchange::fail);
    connect(&m_progressTimer, &QTimer::timeout, this, &HttpExchange::fail);
}

HttpExchange::~HttpExchange() {
    if (!m_finished) {
        m_finished = true;
        // Signals are cut before the socket is deleted, so that its end cannot call back into an
        // exchange that is being destroyed.
        if (m_socket) {
            m_socket->disconnect(this);
        }
        deliverLater(std::move(m_done), HttpAnswer{});
    }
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
        // finish() leaves the deletion to the event loop, so start() still returns a valid pointer
        // after a failure here.
        fail();
        return;
    }
    m_connectTimer.start(m_request.connectLimit);

    const bool secure = scheme == u"https";
    m_socket = new ClientConnection(secure ? std::optional(m_request.tls.value_or(QSslConfiguration()))
                                           : std::nullopt,
                                    this);
    // Connected before connectTo(), so that a signal raised during that call is not missed.
    connect(m_socket, &ClientConnection::ready, this, &HttpExchange::connected);
    connect(m_socket, &ClientConnection::readyRead, this, &HttpExchange::readMore);
    connect(m_socket, &ClientConnection::bytesWritten, this, &HttpExchange::progress);
    connect(m_socket, &ClientConnection::peerClosed, this, &HttpExchange::closedByPeer);
    connect(m_socket, &ClientConnection::failed, this, &HttpExchange::fail);
    m_socket->connectTo(url, secure ? 443 : 80);
}

void HttpExchange::connected() {
    if (m_finished) {
        return;
    }
    m_connectTimer.stop();
    const int defaultPort = m_request.url.scheme().toLower() == u"https" ? 443 : 80;
    // The request carries the bearer token: it is built in one buffer sized up front, so no
    // outgrown partial copy is left behind, and that buffer is wiped when the exchange goes.
    const QByteArray length = m_request.body ? QByteArray::number(m_request.body->size()) : QByteArray();
    // 2 for the blank line, 16 for "Content-Length: ", then the digits, their line end and the
    // body: a 5-byte body gives 2 + 16 + 1 + 2 + 5 = 26.
    const qsizetype rest = 2 + (m_request.body ? 16 + length.size() + 2 + m_request.body->size() : 0);
    m_sent = httpRequestHead(m_request.method, m_request.url, defaultPort, m_request.headers, rest);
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
    // The timer is active only between the written request and the finish, so bytes moving earlier
    // do not start it.
    if (!m_finished && m_progressTimer.isActive()) {
        m_progressTimer.start(m_request.noProgressLimit);
    }
}

void HttpExchange::readMore() {
    if (m_finished) {
        return;
    }
    QByteArray bytes = m_socket->readAll();
    const WipeOnExit wipeBytes(bytes);
    progress();
    readerSays(m_reader.read(bytes));
    // The first verdict may have finished the exchange, in which case the reader must not be asked
    // again.
    if (!m_finished && m_socket->readTheEnd()) {
        readerSays(m_reader.end());
    }
}

void HttpExchange::closedByPeer() {
    if (m_finished) {
        return;
    }
    // Bytes that arrived together with the close are still part of the answer.
    if (m_socket->hasBytes()) {
        readMore();
        if (m_finished) {
            return;
        }
    }
    // end() returns Complete or Failed, not More, so the exchange is finished after this line.
    readerSays(m_reader.end());
}

void HttpExchange::readerSays(HttpAnswerReader::Progress progress) {
    switch (progress) {
    case HttpAnswerReader::Progress::More:
        return;
    case HttpAnswerReader::Progress::Complete:
        // Complete speaks of the framing alone: a whole 404 counts too. The body is already in
        // m_answer or in the sink. A failure sends a fresh HttpAnswer instead, so no partial body
        // or status gets out.
        m_answer.complete = true;
        m_answer.status = m_reader.status();
        m_answer.contentType = m_reader.contentType();
        finish(std::move(m_answer));
        return;
    case HttpAnswerReader::Progress::Failed:
        fail();
        return;
    }
}

void HttpExchange::finish(HttpAnswer answer) {
    if (m_finished) {
        return;
    }
    // Set before abort(), so anything that call sets off finds the exchange finished.
    // deleteLater() is needed because this can run inside a socket signal or a reader callback.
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

// The reader calls this from within read(). A false return makes it report Failed, which leads to
// fail(); that does nothing if the exchange has already finished.
bool HttpExchange::takeBody(QByteArrayView bytes) {
    if (m_finished) {
        return false;
    }
    if (m_request.bodySink) {
        if (m_request.bodySink->write(bytes.data(), bytes.size()) != bytes.size()) {
            return false;
        }
    } else {
        m_answer.body += bytes;
    }
    // bodyProgress gets the running total: arrivals of 1000 and 500 bytes report 1000, then 1500.
    m_bodyTaken += bytes.size();
    if (m_request.bodyProgress) {
        m_request.bodyProgress(m_bodyTaken);
    }
    // The callback may have ended the exchange.
    return !m_finished;
}

} // namespace tessaly
