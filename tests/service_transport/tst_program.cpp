#include "transport_fixture.h"

#include <core/api.h>
#include <core/app_config.h>
#include <core/storage.h>
#include <csignal>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTest>
#include <sys/stat.h>

using namespace tessaly;
using namespace tessaly::test;
using namespace Qt::StringLiterals;

namespace {

const QString binary = QStringLiteral(TESSALY_SERVICE_BINARY);
const QString sessionToken = u"tok-program-3e81f0"_s;

} // namespace

class TestProgram : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void helpNamesEveryOption();
    void refusedStarts_data();
    void refusedStarts();
    void plainServiceAnswersAndStops_data();
    void plainServiceAnswersAndStops();
    void tlsServiceOnAnyAddress();
    void connectionOptionsReachTheServer();
    void dataKeyOutsideTheDataFolder_data();
    void dataKeyOutsideTheDataFolder();
    void checkConfig_data();
    void checkConfig();
    void healthCheckAnswersWhileServing();

private:
    QString writeKeyFile(const QByteArray& content);
    // Starts the program and waits for its "listening on" line; the port, or 0.
    quint16 start(QProcess& process, const QStringList& arguments);
    void useService(const QString& baseUrl, const QString& caFile = {});

    std::unique_ptr<QTemporaryDir> m_dir;
    protocol::Bytes m_key;
    QByteArray m_stdout;
};

void TestProgram::initTestCase() {
    QVERIFY2(QFile::exists(binary), qPrintable(binary));
    m_key = protocol::randomBytes(protocol::transportKeySize);
}

void TestProgram::init() {
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_stdout.clear();
    Storage::sessionToken = sessionToken;
    Storage::deviceHash = u"devhash-program"_s;
}

void TestProgram::cleanup() {
    m_dir.reset();
    Storage::sessionToken.reset();
    Storage::deviceHash.clear();
    AppConfig::setCurrent({});
    API::reset();
}

QString TestProgram::writeKeyFile(const QByteArray& content) {
    const QString path = m_dir->filePath(u"transport.key"_s);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    file.write(content);
    return path;
}

quint16 TestProgram::start(QProcess& process, const QStringList& arguments) {
    process.start(binary, arguments);
    if (!process.waitForStarted(10000))
        return 0;
    const QRegularExpression listening(uR"(^listening on (\S+):(\d+)$)"_s,
                                       QRegularExpression::MultilineOption);
    while (process.state() == QProcess::Running) {
        m_stdout += process.readAllStandardOutput();
        const auto match = listening.match(QString::fromUtf8(m_stdout));
        if (match.hasMatch())
            return match.captured(2).toUShort();
        process.waitForReadyRead(1000);
    }
    return 0;
}

void TestProgram::useService(const QString& baseUrl, const QString& caFile) {
    AppConfig config;
    config.serviceBaseUrl = baseUrl;
    config.transportKey = keyText(m_key);
    config.caCertificates = caFile;
    AppConfig::setCurrent(config);
    API::reset();
}

void TestProgram::helpNamesEveryOption() {
    QProcess process;
    process.start(binary, {u"--help"_s});
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    const QString help = QString::fromUtf8(process.readAllStandardOutput());
    for (const auto& option :
         {u"--listen HOST:PORT"_s, u"--data DIR"_s, u"--transport-key-file FILE"_s, u"--tls-cert FILE"_s,
          u"--tls-key FILE"_s, u"--data-key-file FILE"_s, u"--max-connections N"_s,
          u"--max-connections-per-address N"_s, u"--header-timeout SECONDS"_s, u"--updates DIR"_s,
          u"--database URL"_s, u"--database-file FILE"_s, u"--help"_s, u"loopback"_s})
        QVERIFY2(help.contains(option), qPrintable(option));
}

void TestProgram::refusedStarts_data() {
    QTest::addColumn<QString>("listen");
    QTest::addColumn<QByteArray>("key");   // content of the key file; "<none>": no file
    QTest::addColumn<QString>("tls");      // "cert-only", "missing" or empty
    QTest::addColumn<QString>("dataKind"); // "file": the data path is a file
    QTest::addColumn<QString>("extra");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");

    const QByteArray good = QByteArray::fromStdString(protocol::base64Encode(m_key)) + "\n";
    const QString n;
    QTest::newRow("plain on all interfaces") << u"0.0.0.0:0"_s << good << n << n << n << 2 << u"loopback"_s;
    QTest::newRow("plain on all IPv6 interfaces") << u"[::]:0"_s << good << n << n << n << 2 << u"loopback"_s;
    QTest::newRow("plain on a host name") << u"example.org:0"_s << good << n << n << n << 2 << u"loopback"_s;
    QTest::newRow("listen without port") << u"127.0.0.1"_s << good << n << n << n << 2 << u"HOST:PORT"_s;
    QTest::newRow("unbracketed IPv6") << u"::1:0"_s << good << n << n << n << 2 << u"HOST:PORT"_s;
    QTest::newRow("unknown option") << u"127.0.0.1:0"_s << good << n << n << u"--verbose"_s << 2
                                    << u"unknown argument"_s;
    QTest::newRow("key file missing")
        << u"127.0.0.1:0"_s << QByteArray("<none>") << n << n << n << 2 << u"transport key file"_s;
    QTest::newRow("key too short") << u"127.0.0.1:0"_s << good.left(43) << n << n << n << 2 << u"44 Base64"_s;
    QTest::newRow("key of 33 bytes") << u"127.0.0.1:0"_s << QByteArray(44, 'A') << n << n << n << 2
                                     << u"44 Base64"_s;
    QTest::newRow("key not Base64") << u"127.0.0.1:0"_s << QByteArray(43, '!') + "=" << n << n << n << 2
                                    << u"44 Base64"_s;
    QTest::newRow("key with two newlines") << u"127.0.0.1:0"_s << good + "\n"
                                           << n << n << n << 2 << u"44 Base64"_s;
    QTest::newRow("certificate without key")
        << u"127.0.0.1:0"_s << good << u"cert-only"_s << n << n << 2 << u"go together"_s;
    QTest::newRow("certificate unreadable")
        << u"0.0.0.0:0"_s << good << u"missing"_s << n << n << 2 << u"certificate"_s;
    QTest::newRow("data path is a file")
        << u"127.0.0.1:0"_s << good << n << u"file"_s << n << 2 << u"not a folder"_s;
    QTest::newRow("port taken") << u"127.0.0.1:taken"_s << good << n << n << n << 1 << u"cannot listen"_s;
    QTest::newRow("no connections at all")
        << u"127.0.0.1:0"_s << good << n << n << u"--max-connections=0"_s << 2 << u"whole number from 1"_s;
    QTest::newRow("negative share per address")
        << u"127.0.0.1:0"_s << good << n << n << u"--max-connections-per-address=-1"_s << 2
        << u"whole number"_s;
    QTest::newRow("header deadline in words")
        << u"127.0.0.1:0"_s << good << n << n << u"--header-timeout=ten"_s << 2
        << u"--header-timeout must be"_s;
    QTest::newRow("database address with a password")
        << u"127.0.0.1:0"_s << good << n << n << u"--database=postgresql://tessaly:secret@127.0.0.1/tessaly"_s
        << 2 << u"must not hold the password"_s;
    QTest::newRow("database password in the query")
        << u"127.0.0.1:0"_s << good << n << n << u"--database=postgresql://db.example/t?Password=secret"_s
        << 2 << u"must not hold the password"_s;
    QTest::newRow("database of another kind")
        << u"127.0.0.1:0"_s << good << n << n << u"--database=mysql://db.example/t"_s << 2
        << u"postgresql:// address"_s;
    QTest::newRow("database password file without a database")
        << u"127.0.0.1:0"_s << good << n << n << u"--database-file=/nonexistent/pw"_s << 2
        << u"goes with --database"_s;
    QTest::newRow("updates folder missing") << u"127.0.0.1:0"_s << good << n << n
                                            << u"--updates=/nonexistent/updates"_s << 2 << u"not a folder"_s;
}

void TestProgram::refusedStarts() {
    QFETCH(QString, listen);
    QFETCH(QByteArray, key);
    QFETCH(QString, tls);
    QFETCH(QString, dataKind);
    QFETCH(QString, extra);
    QFETCH(int, exitCode);
    QFETCH(QString, message);

    QTcpServer occupier;
    if (listen.endsWith(u":taken"_s)) {
        QVERIFY(occupier.listen(QHostAddress::LocalHost));
        listen.replace(u"taken"_s, QString::number(occupier.serverPort()));
    }
    const QString keyFile = key == "<none>" ? m_dir->filePath(u"absent.key"_s) : writeKeyFile(key);
    const QString data = m_dir->filePath(u"data"_s);
    if (dataKind == u"file"_s) {
        QFile file(data);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    QStringList arguments{u"--listen"_s, listen, u"--data"_s, data, u"--transport-key-file"_s, keyFile};
    if (tls == u"cert-only"_s)
        arguments << u"--tls-cert"_s << keyFile;
    if (tls == u"missing"_s)
        arguments << u"--tls-cert"_s << m_dir->filePath(u"no.pem"_s) << u"--tls-key"_s
                  << m_dir->filePath(u"no.key"_s);
    if (!extra.isEmpty())
        arguments << extra;

    QProcess process;
    process.start(binary, arguments);
    QVERIFY(process.waitForFinished(20000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), exitCode);
    const QString errors = QString::fromUtf8(process.readAllStandardError());
    QVERIFY2(errors.contains(message), qPrintable(errors));
    QVERIFY(!QString::fromUtf8(process.readAllStandardOutput()).contains(u"listening on"_s));
    // A key file's content is never echoed.
    if (key.trimmed().size() >= 8)
        QVERIFY(!errors.contains(QString::fromLatin1(key.trimmed())));
}

void TestProgram::plainServiceAnswersAndStops_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("signal");
    QTest::newRow("127.0.0.1, SIGTERM") << u"127.0.0.1"_s << int(SIGTERM);
    QTest::newRow("localhost, SIGINT") << u"localhost"_s << int(SIGINT);
}

void TestProgram::plainServiceAnswersAndStops() {
    QFETCH(QString, host);
    QFETCH(int, signal);

    // A key file as `openssl rand -base64 32` writes it, with its newline.
    const QString keyFile = writeKeyFile(QByteArray::fromStdString(protocol::base64Encode(m_key)) + "\n");
    const QString data = m_dir->filePath(u"nested/data"_s);
    QProcess process;
    const quint16 port = start(
        process, {u"--listen"_s, host + u":0"_s, u"--data"_s, data, u"--transport-key-file"_s, keyFile});
    QVERIFY2(port != 0, process.readAllStandardError().constData());
    QVERIFY(m_stdout.contains("listening on 127.0.0.1:" + QByteArray::number(port)));

    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(data).constData(), &info), 0);
    QCOMPARE(info.st_mode & 0777, mode_t{0700});

    useService(u"http://127.0.0.1:"_s + QString::number(port));
    const APIResponse response = awaitResponse(API::get(u"auth/check"_s));
    // Whatever the service thinks of the token, its answer is sealed and opens under our key.
    QVERIFY2(response.code != 0 && response.code != 503, qPrintable(response.toString()));
    QVERIFY(response.data.is_object());

    ::kill(static_cast<pid_t>(process.processId()), signal);
    QVERIFY(process.waitForFinished(20000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    m_stdout += process.readAllStandardOutput();
    const QString output = QString::fromUtf8(m_stdout);
    QVERIFY2(
        QRegularExpression(uR"(GET /auth/check %1 \d+\.\dms)"_s.arg(response.code)).match(output).hasMatch(),
        qPrintable(output));
    QVERIFY(!output.contains(sessionToken));
    QVERIFY(!output.contains(keyText(m_key)));
}

void TestProgram::tlsServiceOnAnyAddress() {
    const TestCertificates certificates = makeTestCertificates(*m_dir);
    if (certificates.caFile.isEmpty())
        QSKIP(qPrintable(certificates.error));
    const QString keyFile = writeKeyFile(QByteArray::fromStdString(protocol::base64Encode(m_key)));
    QProcess process;
    const quint16 port =
        start(process, {u"--listen"_s, u"0.0.0.0:0"_s, u"--data"_s, m_dir->filePath(u"data"_s),
                        u"--transport-key-file"_s, keyFile, u"--tls-cert"_s, certificates.certFile,
                        u"--tls-key"_s, certificates.keyFile});
    QVERIFY2(port != 0, process.readAllStandardError().constData());

    const QString base = u"https://127.0.0.1:"_s + QString::number(port);
    useService(base);
    QCOMPARE(awaitResponse(API::get(u"auth/check"_s)).code, 503); // certificate not trusted
    useService(base, certificates.caFile);
    const APIResponse response = awaitResponse(API::get(u"auth/check"_s));
    QVERIFY2(response.code != 0 && response.code != 503, qPrintable(response.toString()));
    QVERIFY(response.data.is_object());

    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    QVERIFY(process.waitForFinished(20000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
}

void TestProgram::connectionOptionsReachTheServer() {
    const QString keyFile = writeKeyFile(QByteArray::fromStdString(protocol::base64Encode(m_key)));
    QProcess process;
    const quint16 port =
        start(process, {u"--listen"_s, u"127.0.0.1:0"_s, u"--data"_s, m_dir->filePath(u"data"_s),
                        u"--transport-key-file"_s, keyFile, u"--max-connections-per-address"_s, u"1"_s,
                        u"--header-timeout=1"_s});
    QVERIFY2(port != 0, process.readAllStandardError().constData());
    const auto silent = connectFrom(port, u"127.0.0.1"_s);
    QVERIFY(silent && silent->state() == QAbstractSocket::ConnectedState);
    // The address's one connection is taken: the next one is reset; another address is served.
    const auto second = connectFrom(port, u"127.0.0.1"_s);
    QVERIFY(second->state() == QAbstractSocket::UnconnectedState || second->waitForDisconnected(5000));
    const auto other = connectFrom(port, u"127.0.0.2"_s);
    QVERIFY(other && other->state() == QAbstractSocket::ConnectedState);
    // Having sent nothing, the first is dropped after the header deadline.
    QVERIFY(silent->waitForDisconnected(5000));
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    QVERIFY(process.waitForFinished(20000));
    QCOMPARE(process.exitCode(), 0);
    QVERIFY(process.readAllStandardError().contains("connection budget reached"));
}

void TestProgram::dataKeyOutsideTheDataFolder_data() {
    QTest::addColumn<bool>("credential"); // passed by systemd rather than named by --data-key-file
    QTest::newRow("--data-key-file") << false;
    QTest::newRow("systemd credential") << true;
}

void TestProgram::dataKeyOutsideTheDataFolder() {
    QFETCH(bool, credential);
    const QString keyFile = writeKeyFile(QByteArray::fromStdString(protocol::base64Encode(m_key)));
    const QString data = m_dir->filePath(u"data"_s);
    QVERIFY(QDir().mkpath(m_dir->filePath(u"keys"_s)));
    const QString dataKey = m_dir->filePath(u"keys/data.key"_s);
    if (credential) {
        // systemd hands the service a copy it made: the key exists before the first start.
        QFile file(dataKey);
        QVERIFY(file.open(QIODevice::WriteOnly));
        const protocol::Bytes bytes = protocol::randomBytes(32);
        file.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
        file.close();
        QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    }
    const QStringList base{u"--listen"_s, u"127.0.0.1:0"_s,          u"--data"_s,
                           data,          u"--transport-key-file"_s, keyFile};
    const QStringList withKey = credential ? base : base + QStringList{u"--data-key-file"_s, dataKey};
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (credential)
        environment.insert(u"CREDENTIALS_DIRECTORY"_s, m_dir->filePath(u"keys"_s));

    const auto run = [&](const QStringList& arguments, bool withEnvironment, QByteArray* errors) {
        QProcess process;
        process.setProcessEnvironment(withEnvironment ? environment
                                                      : QProcessEnvironment::systemEnvironment());
        m_stdout.clear();
        const quint16 port = start(process, arguments);
        if (port != 0)
            ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
        process.waitForFinished(20000);
        *errors = process.readAllStandardError();
        return port;
    };
    QByteArray errors;
    QVERIFY2(run(withKey, true, &errors) != 0, errors.constData());
    QVERIFY(QFile::exists(dataKey));
    QCOMPARE(QFileInfo(dataKey).size(), 32);
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(dataKey).constData(), &info), 0);
    QCOMPARE(info.st_mode & 0777, mode_t{0600});
    QVERIFY(!QFile::exists(data + u"/data.key"_s));
    // The data folder alone opens nothing, and no new key is made in it.
    QCOMPARE(run(base, false, &errors), quint16(0));
    QVERIFY2(errors.contains("missing"), errors.constData());
    QVERIFY(!QFile::exists(data + u"/data.key"_s));
    // With the key it starts again; a copy left in the data folder is pointed out.
    QVERIFY(QFile::copy(dataKey, data + u"/data.key"_s));
    QVERIFY2(run(withKey, true, &errors) != 0, errors.constData());
    QVERIFY2(errors.contains("still in the data folder"), errors.constData());
}

void TestProgram::checkConfig_data() {
    QTest::addColumn<QString>("setup"); // what is prepared before the check
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("line");

    const QStringList none;
    QTest::newRow("fresh data folder") << u"fresh"_s << none << 0 << u"configuration OK (plain HTTP"_s;
    QTest::newRow("store made by a start") << u"started"_s << none << 0 << u"configuration OK"_s;
    QTest::newRow("with TLS") << u"tls"_s << QStringList{u"--listen=0.0.0.0:8443"_s} << 0
                              << u"configuration OK (HTTPS and WSS on 0.0.0.0:8443"_s;
    QTest::newRow("unknown option") << u"fresh"_s << QStringList{u"--verbose"_s} << 2
                                    << u"unknown argument"_s;
    QTest::newRow("transport key missing") << u"no transport key"_s << none << 2 << u"transport key file"_s;
    QTest::newRow("transport key malformed") << u"short transport key"_s << none << 2 << u"44 Base64"_s;
    QTest::newRow("certificate missing") << u"tls"_s << QStringList{u"--tls-cert=/nonexistent/server.pem"_s}
                                         << 2 << u"cannot load the TLS certificate chain"_s;
    QTest::newRow("key of another certificate")
        << u"tls, key of the CA"_s << none << 2 << u"TLS private key"_s;
    QTest::newRow("data path is a file") << u"data is a file"_s << none << 2 << u"is not a folder"_s;
    QTest::newRow("data folder cannot be made") << u"data under a file"_s << none << 2 << u"cannot be made"_s;
    QTest::newRow("data key of another database")
        << u"started, other data key"_s << none << 2 << u"does not belong to this database"_s;
    QTest::newRow("data key missing") << u"started, no data key"_s << none << 2 << u"is missing"_s;
    QTest::newRow("data key malformed") << u"started, short data key"_s << none << 2 << u"data.key"_s;
    QTest::newRow("database not reachable")
        << u"fresh"_s << QStringList{u"--database=postgresql://tessaly@127.0.0.1:1/tessaly"_s} << 2
        << u"cannot connect to the database"_s;
}

// One line, on standard output when all is well (0) and on standard error naming the first
// problem otherwise (2); nothing is created or changed.
void TestProgram::checkConfig() {
    QFETCH(QString, setup);
    QFETCH(QStringList, extra);
    QFETCH(int, exitCode);
    QFETCH(QString, line);

    const QString data = m_dir->filePath(u"data"_s);
    QString keyFile = writeKeyFile(QByteArray::fromStdString(protocol::base64Encode(m_key)));
    QVERIFY(QFile::setPermissions(keyFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    QStringList arguments{u"--listen=127.0.0.1:8443"_s,  u"--data"_s, data,
                          u"--transport-key-file"_s,     keyFile,     u"--data-key-file"_s,
                          m_dir->filePath(u"data.key"_s)};
    if (setup.startsWith(u"started"_s)) {
        QProcess process;
        QStringList starting = arguments;
        starting[0] = u"--listen=127.0.0.1:0"_s;
        QVERIFY(start(process, starting) != 0);
        ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
        QVERIFY(process.waitForFinished(20000));
        QVERIFY(QFile::exists(m_dir->filePath(u"data.key"_s)));
        if (setup != u"started"_s)
            QVERIFY(QFile::remove(m_dir->filePath(u"data.key"_s)));
        if (setup.endsWith(u"other data key"_s) || setup.endsWith(u"short data key"_s)) {
            QFile other(m_dir->filePath(u"data.key"_s));
            QVERIFY(other.open(QIODevice::WriteOnly));
            const protocol::Bytes bytes =
                protocol::randomBytes(setup.endsWith(u"short data key"_s) ? 16 : 32);
            other.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
            other.close();
            QVERIFY(other.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        }
    }
    if (setup == u"no transport key"_s)
        QVERIFY(QFile::remove(keyFile));
    if (setup == u"short transport key"_s)
        writeKeyFile(QByteArray(20, 'A'));
    if (setup.startsWith(u"tls"_s)) {
        const TestCertificates certificates = makeTestCertificates(*m_dir);
        QVERIFY2(!certificates.caFile.isEmpty(), qPrintable(certificates.error));
        arguments << u"--tls-cert"_s
                  << (setup.endsWith(u"key of the CA"_s) ? certificates.caFile : certificates.certFile)
                  << u"--tls-key"_s << certificates.keyFile;
    }
    if (setup == u"data is a file"_s) {
        QFile file(data);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    if (setup == u"data under a file"_s) {
        QFile file(m_dir->filePath(u"plain"_s));
        QVERIFY(file.open(QIODevice::WriteOnly));
        arguments[2] = m_dir->filePath(u"plain/data"_s);
    }
    // Later values of an option replace earlier ones only by being given once: drop what `extra` names.
    for (const QString& option : extra) {
        const QString name = option.section(u'=', 0, 0);
        for (qsizetype i = 0; i < arguments.size(); ++i) {
            if (arguments[i] == name || arguments[i].startsWith(name + u'=')) {
                arguments.remove(i, arguments[i].contains(u'=') ? 1 : 2);
                break;
            }
        }
    }
    const QStringList before = QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

    QProcess process;
    process.start(binary, arguments + extra + QStringList{u"--check-config"_s});
    QVERIFY(process.waitForFinished(20000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    const QString errors = QString::fromUtf8(process.readAllStandardError());
    QCOMPARE(process.exitCode(), exitCode);
    const QString& said = exitCode == 0 ? out : errors;
    QVERIFY2(said.contains(line), qPrintable(said));
    QCOMPARE(said.count(u'\n'), 1);
    QVERIFY2((exitCode == 0 ? errors : out).isEmpty(), qPrintable(exitCode == 0 ? errors : out));
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
}

// /healthz answers plain "ok" beside the sealed interface of the running program.
void TestProgram::healthCheckAnswersWhileServing() {
    const QString keyFile = writeKeyFile(QByteArray::fromStdString(protocol::base64Encode(m_key)));
    QProcess process;
    const quint16 port = start(process, {u"--listen"_s, u"127.0.0.1:0"_s, u"--data"_s,
                                         m_dir->filePath(u"data"_s), u"--transport-key-file"_s, keyFile});
    QVERIFY(port != 0);
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(socket.waitForConnected(10000));
    socket.write("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    QByteArray answer;
    while (socket.waitForReadyRead(10000))
        answer += socket.readAll();
    answer += socket.readAll();
    QVERIFY2(answer.startsWith("HTTP/1.1 200 OK\r\n"), answer.constData());
    QVERIFY2(answer.endsWith("\r\n\r\nok\n"), answer.constData());
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    QVERIFY(process.waitForFinished(20000));
}

QTEST_GUILESS_MAIN(TestProgram)
#include "tst_program.moc"
