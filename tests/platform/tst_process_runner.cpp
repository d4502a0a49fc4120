#include "platform/process_runner.h"

#include <QFile>
#include <QTest>

using namespace tessaly::platform;
using namespace Qt::StringLiterals;

class TestProcessRunner : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void run_data() {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<int>("exitCode");
        // Empty: the run must succeed. Otherwise a text the error must contain.
        QTest::addColumn<QString>("errorPart");

        QTest::newRow("echo") << u"echo hello"_s << QByteArray("hello\n") << 0 << QString();
        QTest::newRow("several lines, no final newline")
            << u"printf 'a\\r\\nb'"_s << QByteArray("a\r\nb") << 0 << QString();
        QTest::newRow("bytes pass unchanged")
            << u"printf 'a\\000b\\377'"_s << QByteArray("a\0b\xff", 4) << 0 << QString();
        QTest::newRow("standard error stays out of the output")
            << u"echo out; echo noise >&2"_s << QByteArray("out\n") << 0 << QString();
        QTest::newRow("standard input is empty") << u"cat"_s << QByteArray() << 0 << QString();
        QTest::newRow("non-zero exit is an error, with its message")
            << u"echo partial; echo 'went wrong' >&2; exit 3"_s << QByteArray("partial\n") << 3
            << u"exited with code 3: went wrong"_s;
        QTest::newRow("command not found")
            << u"tessaly-no-such-command-4711"_s << QByteArray() << 127 << u"not found"_s;
        QTest::newRow("killed by a signal") << u"kill -9 $$"_s << QByteArray() << -1 << u"signal 9"_s;
    }

    void run() {
        QFETCH(QString, command);
        QFETCH(QByteArray, output);
        QFETCH(int, exitCode);
        QFETCH(QString, errorPart);

        const ProcessResult result = runShellCommand(command.toStdString());
        QCOMPARE(QByteArray::fromStdString(result.output), output);
        QCOMPARE(result.exitCode, exitCode);
        if (errorPart.isEmpty()) {
            QVERIFY2(result.succeeded(), result.error.c_str());
        } else {
            QVERIFY(!result.succeeded());
            QVERIFY2(QString::fromStdString(result.error).contains(errorPart), result.error.c_str());
        }
    }

    // Both streams fill their pipes: reading only one of them would deadlock the child.
    void largeOutputOnBothStreams() {
        const ProcessResult result =
            runShellCommand("head -c 1000000 /dev/zero | tr '\\0' x; head -c 1000000 /dev/zero >&2");
        QVERIFY2(result.succeeded(), result.error.c_str());
        QCOMPARE(result.output.size(), std::size_t(1000000));
        QCOMPARE(result.output.find_first_not_of('x'), std::string::npos);
    }

    // A command that outlives its time is stopped, together with what it started in the background.
    void timeoutKillsTheCommandAndItsChildren() {
        const ProcessResult result =
            runShellCommand("sleep 60 & echo $!; wait", std::chrono::milliseconds(500));
        QVERIFY(!result.succeeded());
        QCOMPARE(result.exitCode, -1);
        QVERIFY2(QString::fromStdString(result.error).contains(u"timed out"_s), result.error.c_str());

        bool numeric = false;
        const int child = QByteArray::fromStdString(result.output).trimmed().toInt(&numeric);
        QVERIFY2(numeric && child > 0, result.output.c_str());
        // Gone, or a zombie waiting for a parent that reaps: either way no longer running.
        QTRY_VERIFY_WITH_TIMEOUT(childIsGone(child), 10000);
    }

private:
    static bool childIsGone(int pid) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly)) {
            return true;
        }
        const QByteArray line = stat.readAll();
        const qsizetype close = line.lastIndexOf(')');
        return close > 0 && line.size() > close + 2 && (line[close + 2] == 'Z' || line[close + 2] == 'X');
    }
};

QTEST_GUILESS_MAIN(TestProcessRunner)
#include "tst_process_runner.moc"
