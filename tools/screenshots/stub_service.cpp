/*
 * Answers HTTP requests on a loopback port with canned replies. Each accepted socket has its own
 * buffer, which collects bytes until a whole request is there; its target then picks the reply. A
 * target registered in m_files gets that file's raw bytes, and other targets share m_answer,
 * sealed with m_key. Replies close the connection, while a stalled entry leaves it open without a
 * byte sent.
 */
#include "stub_service.h"

#include <QHostAddress>
#include <QTcpSocket>

namespace tessaly::screenshots {

namespace {

// The value of Content-Length in a header block, 0 when there is none.
qsizetype contentLength(const QByteArray& headers) {
    // Splitting at '\n' leaves a '\r' on each line, which trimmed() removes before the number is
    // parsed. Malformed or negative lengths count as 0.
    for (const QByteArray& line : headers.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == "content-length") {
            bool ok = false;
            const qsizetype length = line.mid(colon + 1).trimmed().toLongLong(&ok);
            return ok && length > 0 ? length : 0;
        }
    }
    return 0;
}

QByteArray reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 409:
        return "Conflict";
    default:
        return "Status";
    }
}

} // namespace

StubService::StubService(protocol::Bytes key, QObject* parent) : QTcpServer(parent), m_key(std::move(key)) {}

bool StubService::start() {
    // Port 0 lets the system pick a free port, so baseUrl() is usable only after this succeeded.
    return listen(QHostAddress::LocalHost, 0);
}

QString StubService::baseUrl() const {
    return QStringLiteral("http://127.0.0.1:") + QString::number(serverPort());
}

void StubService::incomingConnection(qintptr descriptor) {
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    ++m_connections;
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        m_buffers.remove(socket);
        socket->deleteLater();
    });
}

void StubService::readFrom(QTcpSocket* socket) {
    QByteArray& buffer = m_buffers[socket];
    buffer += socket->readAll();
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
        return;
    }
    // With the blank line at offset 60 and a Content-Length of 5, the request is complete at 60 +
    // 4 + 5 = 69 bytes.
    const qsizetype total = headerEnd + 4 + contentLength(buffer.left(headerEnd));
    if (buffer.size() < total) {
        return;
    }
    // "GET /path HTTP/1.1"
    const QByteArray target = buffer.left(buffer.indexOf("\r\n")).split(' ').value(1);
    // Done before answering, since a disconnect drops this socket's entry from m_buffers and would
    // leave the reference dangling.
    buffer.remove(0, total);
    ++m_requests;
    answer(socket, target);
}

void StubService::answer(QTcpSocket* socket, const QByteArray& target) {
    // Looked up first, so files are served even while m_answer stalls.
    if (const auto file = m_files.constFind(target); file != m_files.constEnd()) {
        if (!file->stall) {
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                          QByteArray::number(file->body.size()) + "\r\nConnection: close\r\n\r\n" + file->body);
            socket->disconnectFromHost();
        }
        return;
    }
    if (m_answer.stall) {
        return;
    }
    const QByteArray body =
        QByteArray::fromStdString(protocol::sealReceivedForm(m_key, m_answer.body).dump());
    QByteArray response = "HTTP/1.1 " + QByteArray::number(m_answer.status) + ' ' + reason(m_answer.status) +
                          "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                          QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    socket->write(response);
    socket->disconnectFromHost();
}

} // namespace tessaly::screenshots
