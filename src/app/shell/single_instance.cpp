#include "shell/single_instance.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QTimer>

namespace tessaly {

namespace {

const QByteArray raiseRequest = QByteArrayLiteral("raise\n");
const QByteArray raiseAnswer = QByteArrayLiteral("raised\n");

QString folderFor(QString runtimeDir) {
    if (runtimeDir.isEmpty()) {
        runtimeDir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    }
    if (runtimeDir.isEmpty()) {
        runtimeDir = QDir::tempPath();
    }
    return runtimeDir;
}

} // namespace

SingleInstance::SingleInstance(const QString& key, QString runtimeDir, QObject* parent)
    : QObject(parent), m_lock(QDir(folderFor(runtimeDir)).filePath(key + QStringLiteral(".lock"))) {
#ifdef Q_OS_WIN
    // A pipe name; the key already names the user.
    m_serverName = key;
#else
    // A path in the user's own folder, which no other user can take first.
    m_serverName = QDir(folderFor(runtimeDir)).filePath(key + QStringLiteral(".socket"));
#endif
    // A lock is stale only when its process is gone, never by its age.
    m_lock.setStaleLockTime(0);
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&m_server, &QLocalServer::newConnection, this, &SingleInstance::answer);
}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::keyFor(const QString& userName, const QString& storeDir) {
    const QByteArray identity = userName.toUtf8() + '\n' + QDir::cleanPath(QDir(storeDir).absolutePath()).toUtf8();
    return QStringLiteral("tessaly-") +
           QString::fromLatin1(QCryptographicHash::hash(identity, QCryptographicHash::Sha256).toHex().left(16));
}

QString SingleInstance::currentUserName() {
    const QString user = qEnvironmentVariable("USER");
    return user.isEmpty() ? qEnvironmentVariable("USERNAME") : user;
}

bool SingleInstance::claim() {
    if (!m_lock.tryLock(0)) {
        return false;
    }
    // A socket left by a crashed instance would refuse the name.
    QLocalServer::removeServer(m_serverName);
    if (!m_server.listen(m_serverName)) {
        // This instance runs on; a later start just cannot bring it forward.
        qWarning().noquote() << "No other start can reach this window:" << m_server.errorString();
    }
    return true;
}

bool SingleInstance::askFirstToRaise(int timeoutMs) {
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, &loop, [&loop] { loop.exit(1); });
    deadline.start(timeoutMs);

    // The first instance may still be starting and not listen yet: try again until the deadline.
    QLocalSocket socket;
    QTimer retry;
    retry.setSingleShot(true);
    QByteArray received;
    connect(&socket, &QLocalSocket::connected, &loop, [&socket] { socket.write(raiseRequest); });
    connect(&socket, &QLocalSocket::readyRead, &loop, [&] {
        received += socket.readAll();
        if (received == raiseAnswer) {
            loop.exit(0);
        }
    });
    connect(&socket, &QLocalSocket::errorOccurred, &loop, [&retry] { retry.start(100); });
    connect(&retry, &QTimer::timeout, &loop, [&socket, this] {
        socket.abort();
        socket.connectToServer(m_serverName);
    });
    socket.connectToServer(m_serverName);
    return loop.exec() == 0;
}

void SingleInstance::answer() {
    while (QLocalSocket* socket = m_server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > raiseRequest.size()) {
                    socket->abort();
                }
                return;
            }
            if (socket->readLine() == raiseRequest) {
                Q_EMIT raiseRequested();
                socket->write(raiseAnswer);
            }
            socket->disconnectFromServer();
        });
    }
}

} // namespace tessaly
