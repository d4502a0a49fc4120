/*
 * Checks that lockFileDescriptor shuts out a second open of the same file and another process, and
 * that unlockFileDescriptor lets them in again.
 */
#include "platform/file_lock.h"
#include "platform/process_runner.h"

#include <cerrno>
#include <fcntl.h>
#include <QTemporaryDir>
#include <QTest>
#include <sys/file.h>
#include <unistd.h>

using namespace tessaly::platform;

class TestFileLock : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs before each test. The folder lives as long as the test object, so the tests reopen the
    // same file.
    void init() {
        QVERIFY(m_dir.isValid());
        m_path = m_dir.filePath(QStringLiteral("settings.gs")).toStdString();
        m_fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        QVERIFY(m_fd >= 0);
    }

    // Also runs after a failed check; closing the descriptor drops a lock the test still held.
    void cleanup() {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

    // flock locks belong to the open file, so a second open() stands in for another writer.
    void lockKeepsOtherWritersOut() {
        QVERIFY(lockFileDescriptor(m_fd));
        const int other = ::open(m_path.c_str(), O_RDWR | O_CLOEXEC);
        QVERIFY(other >= 0);
        // LOCK_NB makes the call return at once; without it the test would hang on its own lock.
        QCOMPARE(::flock(other, LOCK_EX | LOCK_NB), -1);
        QCOMPARE(errno, EWOULDBLOCK);

        unlockFileDescriptor(m_fd);
        QCOMPARE(::flock(other, LOCK_EX | LOCK_NB), 0);
        ::close(other);
    }

    void lockKeepsOtherProcessesOut() {
        QVERIFY(lockFileDescriptor(m_fd));
        // With -n the flock tool exits with 1 if the lock is taken, otherwise with the 0 of
        // "true".
        const std::string probe = "flock -n '" + m_path + "' true";
        QCOMPARE(runShellCommand(probe).exitCode, 1);
        unlockFileDescriptor(m_fd);
        QCOMPARE(runShellCommand(probe).exitCode, 0);
    }

    void badDescriptorIsNotLocked() {
        QVERIFY(!lockFileDescriptor(-1));
        const int closed = ::dup(m_fd);
        ::close(closed);
        QVERIFY(!lockFileDescriptor(closed));
    }

private:
    QTemporaryDir m_dir;
    std::string m_path;
    int m_fd = -1;
};

QTEST_GUILESS_MAIN(TestFileLock)
#include "tst_file_lock.moc"
