/*
 * Checks the two steps of a durable save on real files: syncFileToDisk on an open descriptor, and
 * replaceFileDurably, which moves a finished file over its target. The rows name a situation that
 * the test then builds in a temporary folder of its own. In both tests the error text must be
 * empty exactly when the call succeeds.
 */
#include "platform/durable_file.h"

#include <fcntl.h>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <unistd.h>

using namespace tessaly::platform;

namespace {

// The marker keeps a file that cannot be opened apart from an empty one, and shows up in the
// failed comparison.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArrayLiteral("<unreadable>");
}

// The macros return from this helper only: a failure is recorded, but the calling test goes on.
// The file is closed on return, so its buffered bytes are written before the caller moves it.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

} // namespace

class TestDurableFile : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void syncFile_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("expected");
        QTest::newRow("written regular file") << QStringLiteral("file") << true;
        // A pipe has no disk behind it: the sync must say so rather than pretend.
        QTest::newRow("pipe") << QStringLiteral("pipe") << false;
        QTest::newRow("closed descriptor") << QStringLiteral("closed") << false;
        QTest::newRow("no descriptor") << QStringLiteral("none") << false;
    }

    void syncFile() {
        QFETCH(QString, kind);
        QFETCH(bool, expected);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // Stays -1 for the row "none", which matches no branch below.
        int fd = -1;
        int other = -1;
        if (kind == QLatin1String("file") || kind == QLatin1String("closed")) {
            fd = ::open(QFile::encodeName(dir.filePath(QStringLiteral("f"))).constData(),
                        O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            QVERIFY(fd >= 0);
            QCOMPARE(::write(fd, "abc", 3), ssize_t{3});
            // The variable keeps the number after the close. Nothing may open a descriptor between
            // here and the sync, or the number could be in use again and the sync could succeed.
            if (kind == QLatin1String("closed")) {
                ::close(fd);
            }
        } else if (kind == QLatin1String("pipe")) {
            int ends[2];
            QCOMPARE(::pipe(ends), 0);
            // The write end is the one tested; the read end is kept only to be closed at the end.
            fd = ends[1];
            other = ends[0];
        }
        std::string error;
        QCOMPARE(syncFileToDisk(fd, &error), expected);
        QCOMPARE(error.empty(), expected);
        // The closed row must not close its number a second time.
        if (fd >= 0 && kind != QLatin1String("closed")) {
            ::close(fd);
        }
        if (other >= 0) {
            ::close(other);
        }
    }

    void replace_data() {
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("expected");
        QTest::newRow("over an existing file") << QStringLiteral("existing") << true;
        QTest::newRow("under a new name") << QStringLiteral("missing") << true;
        // A file cannot be renamed over a folder, so the call fails although the target's parent
        // exists; in the next row the parent itself is missing.
        QTest::newRow("over a folder that holds a file") << QStringLiteral("folder") << false;
        QTest::newRow("into a missing folder") << QStringLiteral("nowhere/x") << false;
    }

    void replace() {
        QFETCH(QString, target);
        QFETCH(bool, expected);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // In the same folder as most targets, so the move stays within one file system, as a
        // rename needs.
        const QString from = dir.filePath(QStringLiteral("new.tmp"));
        const QString to = dir.filePath(target);
        writeFile(from, "new text");
        if (target == QLatin1String("existing")) {
            writeFile(to, "old text");
        } else if (target == QLatin1String("folder")) {
            QVERIFY(QDir(dir.path()).mkdir(target));
            writeFile(dir.filePath(QStringLiteral("folder/inside")), "x");
        }

        std::string error;
        QCOMPARE(replaceFileDurably(from.toStdString(), to.toStdString(), &error), expected);
        QCOMPARE(error.empty(), expected);
        if (expected) {
            QCOMPARE(readFile(to), QByteArray("new text"));
            // The file was moved and not copied: no temporary name may stay behind.
            QVERIFY(!QFile::exists(from));
        } else {
            // Nothing moved: the new text is still where it was written.
            QCOMPARE(readFile(from), QByteArray("new text"));
        }
    }
};

QTEST_GUILESS_MAIN(TestDurableFile)
#include "tst_durable_file.moc"
