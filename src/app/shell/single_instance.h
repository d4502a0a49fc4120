#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

namespace tessaly {

// One running app per user and store folder: a second window would race the first one to the
// store file. The first instance holds a lock file and listens on a local socket beside it; a
// later start finds the lock taken, asks the first one over the socket to bring its window
// forward, and ends. A crashed instance leaves a lock whose process is gone and a socket nobody
// listens on; both are taken over by the next start.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // `key` from keyFor(); the lock and the socket live in `runtimeDir` (left empty: the user's
    // runtime folder, else the temporary folder).
    explicit SingleInstance(const QString& key, QString runtimeDir = {}, QObject* parent = nullptr);
    ~SingleInstance() override;

    // The same for one user and one store folder, different otherwise.
    static QString keyFor(const QString& userName, const QString& storeDir);
    // The user this process runs as, from the environment.
    static QString currentUserName();

    // True for the first instance, which now answers the others; false when another holds it.
    bool claim();
    // From a later instance: asks the first one to bring its window forward. True once it
    // confirmed; false when it could not be reached within `timeoutMs`.
    bool askFirstToRaise(int timeoutMs = 5000);

    QString serverName() const { return m_serverName; }

Q_SIGNALS:
    // Another start asked for this instance's window.
    void raiseRequested();

private:
    void answer();

    QLockFile m_lock;
    QString m_serverName;
    QLocalServer m_server;
};

} // namespace tessaly
