/*
 * The executable plays two parts. Normally it runs the Qt tests; when an environment variable is
 * set it acts as the first instance instead, so a test can start its own binary as a genuine
 * second process. The two sides meet through a shared key and a temporary directory, and the child
 * reports its state on standard output. A test must see the child's "ready" before it makes a
 * claim of its own, or either process could come first.
 */
#include <csignal>
#include <cstdio>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <shell/single_instance.h>

using namespace tessaly;
using namespace Qt::StringLiterals;

// Runs in a process of its own, as the first instance: claims the name, says "ready", and on a
// request to raise its window says "raised" and ends.
namespace {

// It both selects the child's part and carries the directory in which the child claims the key.
const char* const firstInstanceVariable = "TESSALY_FIRST_INSTANCE_DIR";
const QString key = u"tessaly-test-instance"_s;
constexpr int timeoutMs = 10'000;

int runFirstInstance() {
    SingleInstance instance(key, qEnvironmentVariable(firstInstanceVariable));
    if (!instance.claim()) {
        // Without a claim no "ready" is printed, so startFirst() gives up at its timeout and
        // returns false.
        return 2;
    }
    QObject::connect(&instance, &SingleInstance::raiseRequested, [] {
        std::printf("raised\n");
        std::fflush(stdout);
        // After the answer has gone out to the asking process.
        QTimer::singleShot(100, [] { QCoreApplication::exit(0); });
    });
    // Printed only once the handler is connected, so no request can arrive before it. The flush is
    // needed because output to a pipe is buffered.
    std::printf("ready\n");
    std::fflush(stdout);
    return QCoreApplication::exec();
}

} // namespace

class TestSingleInstance : public QObject {
    Q_OBJECT

private:
    // The first instance in a child process, waiting for others.
    bool startFirst(QProcess& first, const QString& dir) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Set for the child alone; this process goes on as the test runner.
        environment.insert(QString::fromLatin1(firstInstanceVariable), dir);
        first.setProcessEnvironment(environment);
        first.start(QCoreApplication::applicationFilePath(), QStringList());
        return first.waitForStarted(timeoutMs) &&
               QTest::qWaitFor([&first] { return first.readAllStandardOutput().contains("ready"); },
                               timeoutMs);
    }

private Q_SLOTS:
    void secondStartRaisesTheFirst() {
        QTemporaryDir dir;
        QProcess first;
        QVERIFY(startFirst(first, dir.path()));

        SingleInstance second(key, dir.path());
        QVERIFY(!second.claim());
        QVERIFY(second.askFirstToRaise(timeoutMs));
        QVERIFY(first.waitForFinished(timeoutMs));
        // Exit code 0 comes from the raise handler, while a failed claim would give 2.
        QCOMPARE(first.exitCode(), 0);
    }

    // A first instance killed without cleaning up leaves its lock and its socket behind; the next
    // start takes both over and answers later starts itself.
    void crashedFirstDoesNotBlock() {
        QTemporaryDir dir;
        QProcess first;
        QVERIFY(startFirst(first, dir.path()));
        ::kill(static_cast<pid_t>(first.processId()), SIGKILL);
        QVERIFY(first.waitForFinished(timeoutMs));
        QVERIFY(QFileInfo::exists(dir.filePath(key + u".lock"_s)));
        // Never claims anything; it only tells which socket path belongs to this key and
        // directory.
        SingleInstance probe(key, dir.path());
        QVERIFY(QFileInfo::exists(probe.serverName()));

        SingleInstance next(key, dir.path());
        QVERIFY(next.claim());
        QSignalSpy raised(&next, &SingleInstance::raiseRequested);
        SingleInstance later(key, dir.path());
        QVERIFY(!later.claim());
        QVERIFY(later.askFirstToRaise(timeoutMs));
        // Read with no event loop run in between, so the request must have reached `next` before
        // askFirstToRaise() returned.
        QCOMPARE(raised.size(), 1);
    }

    void nobodyAnswers() {
        QTemporaryDir dir;
        SingleInstance asking(key, dir.path());
        // Nobody has claimed the key in this fresh directory, so the call has to fail.
        QVERIFY(!asking.askFirstToRaise(300));
    }

    void keyFor_data() {
        QTest::addColumn<QString>("otherUser");
        QTest::addColumn<QString>("otherFolder");
        QTest::addColumn<bool>("same");
        QTest::newRow("same user and folder") << u"ada"_s << u"/home/ada/Documents"_s << true;
        QTest::newRow("the folder spelt another way") << u"ada"_s << u"/home/ada/./Documents"_s << true;
        QTest::newRow("another user") << u"bob"_s << u"/home/ada/Documents"_s << false;
        QTest::newRow("another store folder") << u"ada"_s << u"/home/ada/Other"_s << false;
    }

    void keyFor() {
        QFETCH(QString, otherUser);
        QFETCH(QString, otherFolder);
        QFETCH(bool, same);
        const QString first = SingleInstance::keyFor(u"ada"_s, u"/home/ada/Documents"_s);
        QCOMPARE(SingleInstance::keyFor(otherUser, otherFolder) == first, same);
    }
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Decided before qExec(), or the child would run the tests itself and start further children.
    if (qEnvironmentVariableIsSet(firstInstanceVariable)) {
        return runFirstInstance();
    }
    TestSingleInstance test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_single_instance.moc"
