#pragma once

#include <core/json.h>
#include <protocol/envelope.h>
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QTcpServer>

class QTcpSocket;

namespace tessaly::screenshots {

// A stand-in for the vault service on loopback, so the screens can be shown in the states
// that only an answer brings (a refusal with a field message) or the lack of one (the busy
// overlay). Every request gets the answer set last; bodies are sealed under the given key.
class StubService : public QTcpServer {
    Q_OBJECT
public:
    struct Answer {
        bool stall = false; // keep the request open and never answer
        int status = 200;
        Json body = Json::object();
    };

    explicit StubService(protocol::Bytes key, QObject* parent = nullptr);

    bool start();
    QString baseUrl() const;
    void setAnswer(Answer answer) { m_answer = std::move(answer); }
    // Serves `body` as it is at `target` (an update host's file); `stall`: never answers it.
    void setFile(const QByteArray& target, const QByteArray& body, bool stall = false) {
        m_files.insert(target, {body, stall});
    }
    void clearFiles() { m_files.clear(); }
    int requestCount() const { return m_requests; }
    int connectionCount() const { return m_connections; }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void readFrom(QTcpSocket* socket);
    void answer(QTcpSocket* socket, const QByteArray& target);

    protocol::Bytes m_key;
    Answer m_answer;
    struct File {
        QByteArray body;
        bool stall = false;
    };
    QHash<QByteArray, File> m_files;
    int m_requests = 0;
    int m_connections = 0;
    QHash<QTcpSocket*, QByteArray> m_buffers;
};

} // namespace tessaly::screenshots
