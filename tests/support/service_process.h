#pragma once

#include <memory>
#include <QByteArray>
#include <QProcess>
#include <QString>

namespace tessaly::test {

// The reference service program on loopback, with its own data folder and transport key file.
class ServiceProcess {
public:
    ServiceProcess(QString binary, QString dataDir, QString keyFile);
    ~ServiceProcess();

    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // Starts it on `port` (0: any free one) and waits for "listening on HOST:PORT".
    // `extraArguments` follow the required ones (e.g. --updates DIR).
    bool start(quint16 port = 0, const QStringList& extraArguments = {});
    // SIGTERM, then waits for a clean exit; false when it did not stop cleanly.
    bool stop();

    bool running() const { return m_process && m_process->state() == QProcess::Running; }
    quint16 port() const { return m_port; }
    const QByteArray& output() const { return m_output; }

    // Writes a fresh random transport key (44 Base64 characters) to `path`; returns the key.
    static QString writeTransportKey(const QString& path);

private:
    // Hands the output not yet kept to the run's evidence (see run_evidence.h).
    void keepOutput();

    QString m_binary;
    QString m_dataDir;
    QString m_keyFile;
    std::unique_ptr<QProcess> m_process;
    QByteArray m_output;
    qsizetype m_outputKept = 0;
    quint16 m_port = 0;
};

} // namespace tessaly::test
