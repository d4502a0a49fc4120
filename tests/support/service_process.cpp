/*
 * Runs the service binary as a child process on the loopback interface for tests. start() launches
 * it and waits until its output names the port it listens on; stop() asks it to end and kills it
 * if it does not. Output gathers in one buffer across restarts, and offsets into it tell a new
 * run's text from the old and kept text from unkept.
 */
#include "service_process.h"
#include "run_evidence.h"

#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>

namespace tessaly::test {

namespace {
// Also limits how long stop() waits for the process to end by itself.
constexpr int startTimeoutMs = 30'000;
}

ServiceProcess::ServiceProcess(QString binary, QString dataDir, QString keyFile)
    : m_binary(std::move(binary)), m_dataDir(std::move(dataDir)), m_keyFile(std::move(keyFile)) {
    evidence::recordWireSecrets();
}

ServiceProcess::~ServiceProcess() {
    stop();
}

bool ServiceProcess::start(quint16 port, const QStringList& extraArguments) {
    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(m_process.get(), &QProcess::readyReadStandardOutput, m_process.get(),
                     [this] { m_output += m_process->readAllStandardOutput(); });
    // Output of earlier runs stays in m_output, so matching starts here; otherwise a restart would
    // find the previous run's line and its old port.
    const int from = static_cast<int>(m_output.size());
    QStringList arguments{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:") + QString::number(port),
                          QStringLiteral("--data"), m_dataDir, QStringLiteral("--transport-key-file"), m_keyFile};
    m_process->start(m_binary, arguments + extraArguments);
    if (QFile key(m_keyFile); evidence::enabled() && key.open(QIODevice::ReadOnly)) {
        evidence::recordSecret(QStringLiteral("transport key"), QString::fromLatin1(key.readAll().trimmed()));
    }
    static const QRegularExpression listening(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
    QRegularExpressionMatch match;
    const bool ready = QTest::qWaitFor(
        [&] {
            match = listening.match(QString::fromUtf8(m_output.mid(from)));
            // A process that has ended, or could not be launched, ends the wait early instead of
            // using up the whole timeout.
            return match.hasMatch() || m_process->state() == QProcess::NotRunning;
        },
        startTimeoutMs);
    if (!ready || !match.hasMatch()) {
        return false;
    }
    m_port = match.captured(1).toUShort();
    return true;
}

bool ServiceProcess::stop() {
    if (!m_process || m_process->state() == QProcess::NotRunning) {
        keepOutput();
        return true;
    }
    m_process->terminate();
    // Waiting through the event loop keeps the output handler running while the process shuts
    // down.
    const bool stopped =
        QTest::qWaitFor([this] { return m_process->state() == QProcess::NotRunning; }, startTimeoutMs);
    if (!stopped) {
        m_process->kill();
        m_process->waitForFinished(5000);
        keepOutput();
        return false;
    }
    m_output += m_process->readAllStandardOutput();
    keepOutput();
    return m_process->exitStatus() == QProcess::NormalExit && m_process->exitCode() == 0;
}

void ServiceProcess::keepOutput() {
    if (m_process) {
        m_output += m_process->readAllStandardOutput();
    }
    // Passes on only what is new: with 500 bytes kept and 700 gathered, the last 200 go out. A
    // repeated stop(), such as the destructor's, passes nothing twice.
    evidence::keepServiceOutput(m_output.mid(m_outputKept));
    m_outputKept = m_output.size();
}

QString ServiceProcess::writeTransportKey(const QString& path) {
    // The 32 random bytes become 44 Base64 characters, and that text is both written and returned.
    QByteArray key(32, Qt::Uninitialized);
    QRandomGenerator::system()->generate(key.begin(), key.end());
    const QByteArray text = key.toBase64();
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return {};
    }
    file.write(text);
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    return QString::fromLatin1(text);
}

} // namespace tessaly::test
