/*
 * Runs a real server over a temporary folder and checks which request targets give back a file and
 * which are refused. initTestCase lays out the files and links before the server starts, and the
 * tests after it share that one folder and server, so none of them may change the files. Most
 * cases go over HTTP as raw bytes, while the last test calls the path resolver directly. A refused
 * target has to look the same as a missing one: status 404.
 */
#include "service/transport/update_files.h"
#include "transport_fixture.h"

#include <QDir>
#include <QFile>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

using namespace tessaly;
using namespace tessaly::test;
using namespace Qt::StringLiterals;

namespace {

// The target goes into the request line untouched, so a row can send escapes, dot segments or
// broken encoding that a URL class might tidy up first. "Connection: close" makes the end of the
// connection mark the end of the answer, which the HEAD test relies on.
QByteArray get(const QByteArray& target, const QByteArray& method = "GET") {
    return method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

// Creates missing parent folders first. A failed QVERIFY returns from this helper only, not from
// its caller.
void write(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

} // namespace

// The updates folder as served at /apps/tessaly/: its files as they are, and nothing else.
class TestUpdates : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // A subfolder of m_dir, so that secret.txt can lie right beside it, outside what is served.
    QString m_updates;
    StubHandler m_stub;
    protocol::Bytes m_key = protocol::randomBytes(protocol::transportKeySize);
    // Declared last, so it is destroyed before the handler, the key and the folder it was set up
    // with.
    std::unique_ptr<RunningServer> m_server;

private Q_SLOTS:
    void initTestCase() {
        m_updates = QDir(m_dir.path()).filePath(u"updates"_s);
        write(m_updates + u"/app-archive.json"_s, R"({"items":[]})");
        write(m_updates + u"/linux/2/tessaly"_s, QByteArray(200'000, 'b'));
        write(m_updates + u"/linux/2/a b.txt"_s, "spaced");
        write(m_updates + u"/linux/2/.hidden"_s, "hidden");
        write(m_dir.path() + u"/secret.txt"_s, "outside");
        // Three links: one to a file outside, one to the outer folder, and one to a file inside.
        // The first two must be refused and the third served, so the place a link leads to
        // decides, not the fact that it is a link.
        QVERIFY(QFile::link(m_dir.path() + u"/secret.txt"_s, m_updates + u"/link-out"_s));
        QVERIFY(QFile::link(m_dir.path(), m_updates + u"/folder-out"_s));
        QVERIFY(QFile::link(m_updates + u"/linux/2/a b.txt"_s, m_updates + u"/link-in"_s));
        m_server = std::make_unique<RunningServer>(m_stub, m_key, [this](service::ServerConfig& config) {
            config.updatesDir = m_updates.toStdString();
        });
    }

    void cleanupTestCase() { m_server.reset(); }

    // The body column counts for 200 rows only. Many 404 rows name something that does exist once
    // decoded or tidied: "linux%2F2%2Ftessaly" would become linux/2/tessaly, and a name cut at %00
    // would become app-archive.json. Their 404 therefore shows a refusal and not just an absent
    // file.
    void served_data() {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("archive") << "/apps/tessaly/app-archive.json"_ba << 200 << R"({"items":[]})"_ba;
        QTest::newRow("large file") << "/apps/tessaly/linux/2/tessaly"_ba << 200 << QByteArray(200'000, 'b');
        QTest::newRow("escaped name") << "/apps/tessaly/linux/2/a%20b.txt"_ba << 200 << "spaced"_ba;
        QTest::newRow("link inside the folder") << "/apps/tessaly/link-in"_ba << 200 << "spaced"_ba;
        QTest::newRow("missing") << "/apps/tessaly/linux/3/tessaly"_ba << 404 << QByteArray();
        QTest::newRow("no listing of the root") << "/apps/tessaly/"_ba << 404 << QByteArray();
        QTest::newRow("no listing of a folder") << "/apps/tessaly/linux/2"_ba << 404 << QByteArray();
        QTest::newRow("parent") << "/apps/tessaly/../secret.txt"_ba << 404 << QByteArray();
        QTest::newRow("parent escaped") << "/apps/tessaly/%2e%2e/secret.txt"_ba << 404 << QByteArray();
        QTest::newRow("slash escaped") << "/apps/tessaly/linux%2F2%2Ftessaly"_ba << 404 << QByteArray();
        QTest::newRow("backslash escaped") << "/apps/tessaly/..%5Csecret.txt"_ba << 404 << QByteArray();
        QTest::newRow("NUL") << "/apps/tessaly/app-archive.json%00.txt"_ba << 404 << QByteArray();
        QTest::newRow("bad escape") << "/apps/tessaly/%zz"_ba << 404 << QByteArray();
        QTest::newRow("empty segment") << "/apps/tessaly//app-archive.json"_ba << 404 << QByteArray();
        QTest::newRow("hidden name") << "/apps/tessaly/linux/2/.hidden"_ba << 404 << QByteArray();
        QTest::newRow("link leading out") << "/apps/tessaly/link-out"_ba << 404 << QByteArray();
        QTest::newRow("folder link leading out")
            << "/apps/tessaly/folder-out/secret.txt"_ba << 404 << QByteArray();
        QTest::newRow("query") << "/apps/tessaly/app-archive.json?x=1"_ba << 404 << QByteArray();
    }

    void served() {
        QFETCH(QByteArray, target);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        const RawAnswer answer = rawExchange(m_server->port(), get(target));
        QCOMPARE(answer.status, status);
        if (status == 200) {
            QCOMPARE(answer.body, body);
        } else {
            // "outside" is the whole content of secret.txt, so even an error answer must not carry
            // it.
            QVERIFY(!answer.body.contains("outside"));
        }
    }

    void onlyReading() {
        // A HEAD answer announces the length but carries no body; the connection ends after it.
        QTcpSocket socket;
        socket.connectToHost(u"127.0.0.1"_s, m_server->port());
        QVERIFY(socket.waitForConnected(10000));
        socket.write(get("/apps/tessaly/app-archive.json", "HEAD"));
        QByteArray received;
        while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(10000)) {
            received += socket.readAll();
        }
        // Picks up bytes that arrived together with the disconnect, after which the loop no longer
        // runs.
        received += socket.readAll();
        QVERIFY2(received.startsWith("HTTP/1.1 200 "), received.constData());
        // 12 is the byte count of {"items":[]}, the length a GET would announce.
        QVERIFY(received.contains("\r\nContent-Length: 12\r\n"));
        // The blank line closing the headers must be the last thing received; any body would come
        // after it.
        QVERIFY(received.endsWith("\r\n\r\n"));
        const QByteArray post = "POST /apps/tessaly/app-archive.json HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Connection: close\r\nContent-Length: 2\r\n\r\n{}";
        const RawAnswer refused = rawExchange(m_server->port(), post);
        QCOMPARE(refused.status, 405);
        QCOMPARE(refused.header("Allow"), "GET, HEAD"_ba);
        // Read from disk, to show that the posted "{}" did not replace the file.
        QFile archive(m_updates + u"/app-archive.json"_s);
        QVERIFY(archive.open(QIODevice::ReadOnly));
        QCOMPARE(archive.readAll(), R"({"items":[]})"_ba);
    }

    void resolvesOnlyBelowTheFolder_data() {
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("found");
        QTest::newRow("file") << u"/apps/tessaly/app-archive.json"_s << true;
        QTest::newRow("other prefix") << u"/apps/other/app-archive.json"_s << false;
        QTest::newRow("prefix without file") << u"/apps/tessaly"_s << false;
        // %5C decodes to a backslash, so this target spells a path with a drive letter.
        QTest::newRow("colon") << u"/apps/tessaly/C:%5Csecret.txt"_s << false;
    }

    void resolvesOnlyBelowTheFolder() {
        QFETCH(QString, target);
        QFETCH(bool, found);
        // Canonical form resolves links in the path of the temporary folder itself; the call
        // throws if the folder is missing.
        const auto root = std::filesystem::canonical(m_updates.toStdString());
        QCOMPARE(service::resolveUpdateFile(root, target.toStdString()).has_value(), found);
    }
};

QTEST_GUILESS_MAIN(TestUpdates)
#include "tst_updates.moc"
