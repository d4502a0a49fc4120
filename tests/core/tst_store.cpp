/*
 * Runs KeyValueStore against real files in temporary folders and compares the bytes of settings.gs
 * and settings.bak after opening, changing, failing and reopening. A change shows in memory at
 * once and goes to disk in a rewrite that starts when the event loop next runs or when
 * waitForSaved() is called, so the tests call processEvents() to separate rewrites and leave it
 * out to join them. FileFactoryFixture stands between some of the stores and the disk, where it
 * makes a write or flush fail, holds a write back, or counts files.
 */
#include "fail_file.h"

#include <atomic>
#include <core/key_value_store.h>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace tessaly;
using namespace Qt::StringLiterals;
using tessaly::test::FailFile;
using tessaly::test::FileProbe;

namespace {

// Marks a file that must not exist before the store opens.
const QByteArray missing = QByteArrayLiteral("<missing>");

// An empty array makes an empty file, which is a different case from missing. The checks return
// from this helper alone, so the calling test goes on after a failure, though it is marked as
// failed.
void writeFile(const QString& path, const QByteArray& bytes) {
    if (bytes == missing) {
        QFile::remove(path);
        return;
    }
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    if (!file.exists()) {
        return missing;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        return QByteArrayLiteral("<unreadable>");
    }
    return file.readAll();
}

// Whether a path written by a rewrite belongs to the store file (or else to the backup file).
bool isStoreFile(const QString& path) {
    // A prefix match, so a temporary file whose name begins with settings.gs counts as well;
    // settings.bak does not match.
    return QFileInfo(path).fileName().startsWith(QLatin1String("settings.gs"));
}

// Hands out FailFiles; the store file can be told to fail, either file's flush to the disk can
// be told to fail, and every file reports to one probe.
struct FileFactoryFixture {
    std::shared_ptr<FileProbe> probe = std::make_shared<FileProbe>();
    // Set by the test and read by rewrites on another thread, hence the atomics. -1 is the value
    // for no failure and the one backup files get.
    std::atomic<qint64> failStoreAfter{-1};
    std::atomic<bool> failStoreSync{false};
    std::atomic<bool> failBackupSync{false};
    std::atomic<int> storeFilesMade{0};
    std::atomic<int> syncs{0};
    // Not atomic, so it may be set only while no rewrite is running.
    std::function<void()> beforeFirstStoreWrite;

    // The returned function keeps a pointer to this fixture, so the fixture has to outlive the
    // store; the tests declare it first.
    KeyValueStore::FileFactory factory() {
        return [this](const QString& path) -> std::unique_ptr<QFile> {
            if (isStoreFile(path)) {
                ++storeFilesMade;
                // Takes the hook away while handing it over, so one store file gets it and later
                // ones get none.
                auto hook = std::exchange(beforeFirstStoreWrite, nullptr);
                return std::make_unique<FailFile>(path, failStoreAfter.load(), probe, std::move(hook));
            }
            return std::make_unique<FailFile>(path, -1, probe);
        };
    }

    // Fails the flush of a file chosen by its name, setting the error text as well as returning
    // false. Otherwise it reports success for an open file without flushing anything itself.
    KeyValueStore::FileSync sync() {
        return [this](QFile& file, std::string& error) {
            ++syncs;
            if ((isStoreFile(file.fileName()) ? failStoreSync : failBackupSync).load()) {
                error = "simulated flush failure";
                return false;
            }
            return file.isOpen();
        };
    }

    std::unique_ptr<KeyValueStore> makeStore(const QString& folder) {
        return std::make_unique<KeyValueStore>(folder, QStringLiteral("settings"), factory(), sync());
    }
};

} // namespace

// Tests share no files: each makes its own folder, declared before the stores that use it so that
// they finish their writes before it is removed.
class TestStore : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void paths();
    void recovery_data();
    void recovery();
    void failedRewriteKeepsLastSavedCopy_data();
    void failedRewriteKeepsLastSavedCopy();
    void changesInOneRunShareOneRewrite();
    void separateRunsRewriteOneAfterAnother();
    void keyOrderOnDisk_data();
    void keyOrderOnDisk();
    void compactUtf8RoundTrip();
    void typedReads();
    void pendingChangesSurviveDestruction();
};

void TestStore::paths() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    KeyValueStore store(dir.path());
    QCOMPARE(store.storeFilePath(), QDir::toNativeSeparators(dir.filePath(QStringLiteral("settings.gs"))));
    QCOMPARE(store.backupFilePath(), QDir::toNativeSeparators(dir.filePath(QStringLiteral("settings.bak"))));
}

void TestStore::recovery_data() {
    QTest::addColumn<QByteArray>("storeBytes");
    QTest::addColumn<QByteArray>("backupBytes");
    QTest::addColumn<QByteArray>("expected");
    // Whether opening writes the content back to both files; otherwise the backup stays as it was.
    QTest::addColumn<bool>("writesBack");

    const QByteArray good =
        QByteArrayLiteral(R"({"keepLoggedIn":true,"language_code":"de","authTokenSign":17})");
    const QByteArray other = QByteArrayLiteral(R"({"useDarkTheme":false})");
    // Cut off in the middle of true, as a write that stopped half way would leave it.
    const QByteArray corrupt = QByteArrayLiteral(R"({"keepLoggedIn":tr)");
    const QByteArray empty;

    QTest::newRow("fresh machine") << missing << missing << QByteArray("{}") << true;
    QTest::newRow("empty store, no backup") << empty << missing << QByteArray("{}") << true;
    QTest::newRow("empty store, empty backup") << empty << empty << QByteArray("{}") << true;
    // Both copies are readable but differ: the store file wins and the backup is not touched.
    QTest::newRow("good store") << good << other << good << false;
    QTest::newRow("corrupt store, good backup") << corrupt << good << good << true;
    QTest::newRow("corrupt store, corrupt backup") << corrupt << corrupt << QByteArray("{}") << true;
    QTest::newRow("corrupt store, empty backup") << corrupt << empty << QByteArray("{}") << true;
    QTest::newRow("corrupt store, no backup") << corrupt << missing << QByteArray("{}") << true;
    // Valid JSON is not enough; a root that is no object counts as corrupt.
    QTest::newRow("corrupt store, backup holds an array")
        << corrupt << QByteArray("[1,2]") << QByteArray("{}") << true;
    QTest::newRow("store holds an array, good backup") << QByteArray(R"(["a",1])") << good << good << true;
    QTest::newRow("store holds a number, no backup")
        << QByteArray("42") << missing << QByteArray("{}") << true;
    // The byte ff never occurs in UTF-8, so the whole text is rejected and not repaired with a
    // replacement character.
    QTest::newRow("store with invalid UTF-8, good backup")
        << QByteArray("{\"language_code\":\"\xff\"}") << good << good << true;
    // An emptied store file must not throw away the copy that the backup still holds.
    QTest::newRow("emptied store, good backup") << empty << good << good << true;
    QTest::newRow("store file deleted, good backup") << missing << good << good << true;
}

// Constructing the store first supplies the two paths; the content is read by open(), so the files
// can be put in place in between. Afterwards memory and both files are compared with the row.
void TestStore::recovery() {
    QFETCH(QByteArray, storeBytes);
    QFETCH(QByteArray, backupBytes);
    QFETCH(QByteArray, expected);
    QFETCH(bool, writesBack);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    KeyValueStore store(dir.path());
    writeFile(store.storeFilePath(), storeBytes);
    writeFile(store.backupFilePath(), backupBytes);

    store.open();
    QCOMPARE(store.serialized(), expected);
    QVERIFY(store.waitForSaved());

    QCOMPARE(readFile(store.storeFilePath()), expected);
    QCOMPARE(readFile(store.backupFilePath()), writesBack ? expected : backupBytes);
}

void TestStore::failedRewriteKeepsLastSavedCopy_data() {
    QTest::addColumn<QString>("fault");
    // Whether the store file took the new text before the fault (only the backup failed).
    QTest::addColumn<bool>("storeTookIt");

    QTest::newRow("store write fails part way") << u"store write"_s << false;
    QTest::newRow("store flush to the disk fails") << u"store flush"_s << false;
    // The store file is written before the backup, so here it already holds the new text.
    QTest::newRow("backup flush to the disk fails") << u"backup flush"_s << true;
}

// Saves one state, makes the next rewrite fail at a chosen point, and checks files, memory and a
// restart before clearing the fault. At all three faults the backup keeps the old text, so at
// least one whole copy remains.
void TestStore::failedRewriteKeepsLastSavedCopy() {
    QFETCH(QString, fault);
    QFETCH(bool, storeTookIt);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    FileFactoryFixture files;
    auto store = files.makeStore(dir.path());
    store->open();
    store->write(QStringLiteral("keepLoggedIn"), true);
    store->write(QStringLiteral("authTokenSign"), qint64(1000));
    // open() and the two writes happen without a turn of the event loop in between, so they share
    // one rewrite: two flushes, one per file, not four.
    QVERIFY(store->waitForSaved());
    // Each of the two files went through the flush before it counted as saved.
    QCOMPARE(files.syncs.load(), 2);
    const QByteArray oldText = QByteArrayLiteral(R"({"keepLoggedIn":true,"authTokenSign":1000})");
    QCOMPARE(readFile(store->storeFilePath()), oldText);
    QCOMPARE(readFile(store->backupFilePath()), oldText);

    if (fault == u"store write"_s) {
        // The disk gives out a few bytes into the next rewrite.
        files.failStoreAfter = 5;
    } else if (fault == u"store flush"_s) {
        files.failStoreSync = true;
    } else {
        files.failBackupSync = true;
    }
    QSignalSpy finished(store.get(), &KeyValueStore::rewriteFinished);
    store->write(QStringLiteral("authTokenSign"), qint64(2000));
    store->write(QStringLiteral("useDarkTheme"), false);
    store->save();
    QVERIFY(!store->waitForSaved());
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.at(0).at(0).toBool(), false);

    const QByteArray newText =
        QByteArrayLiteral(R"({"keepLoggedIn":true,"authTokenSign":2000,"useDarkTheme":false})");
    QCOMPARE(readFile(store->storeFilePath()), storeTookIt ? newText : oldText);
    QCOMPARE(readFile(store->backupFilePath()), oldText);
    // No half-written temporary file stays behind.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
             (QStringList{u"settings.bak"_s, u"settings.gs"_s}));
    // Nothing pending can bring the change to disk, so waiting again reports the failure.
    QVERIFY(!store->waitForSaved());
    // Memory still holds the new values.
    QCOMPARE(store->readInt(QStringLiteral("authTokenSign")), std::optional<qint64>(2000));
    QCOMPARE(store->readBool(QStringLiteral("useDarkTheme")), std::optional<bool>(false));

    // A restart at this point gets a whole copy back: the last saved one, or the new one where
    // the store file took it.
    {
        KeyValueStore restarted(dir.path());
        restarted.open();
        QCOMPARE(restarted.serialized(), storeTookIt ? newText : oldText);
    }

    // Once the disk works again, the next rewrite carries everything the store holds.
    files.failStoreAfter = -1;
    files.failStoreSync = false;
    files.failBackupSync = false;
    // No value changes here: save() by itself must bring the earlier changes to disk.
    store->save();
    QVERIFY(store->waitForSaved());
    QCOMPARE(readFile(store->storeFilePath()), newText);
    QCOMPARE(readFile(store->backupFilePath()), newText);
}

// Four changes and two save() calls without a turn of the event loop must give one rewrite.
// authToken is written and removed within the run, so it never appears in the file.
void TestStore::changesInOneRunShareOneRewrite() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    FileFactoryFixture files;
    KeyValueStore store(dir.path(), QStringLiteral("settings"), files.factory());
    store.open();
    QVERIFY(store.waitForSaved());
    const int madeBefore = files.storeFilesMade;

    QSignalSpy finished(&store, &KeyValueStore::rewriteFinished);
    store.write(QStringLiteral("authToken"), QStringLiteral("t"));
    store.write(QStringLiteral("authTokenSign"), qint64(5));
    store.write(QStringLiteral("keepLoggedIn"), false);
    store.remove(QStringLiteral("authToken"));
    store.save();
    store.save();
    QVERIFY(store.waitForSaved());
    QCOMPARE(readFile(store.storeFilePath()), QByteArray(R"({"authTokenSign":5,"keepLoggedIn":false})"));

    // Rewrites finish in order, so once this later one is through, any extra rewrite of the
    // first run would have been counted too.
    store.write(QStringLiteral("useDarkTheme"), true);
    QVERIFY(store.waitForSaved());
    QCOMPARE(finished.size(), 2);
    QCOMPARE(files.storeFilesMade - madeBefore, 2);
}

void TestStore::separateRunsRewriteOneAfterAnother() {
    // Hold the first rewrite inside its write until the second one has been handed over.
    QSemaphore firstWriteStarted;
    // Declared before the store, because the worker may use the semaphores until the store is
    // destroyed.
    QSemaphore releaseFirstWrite;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    FileFactoryFixture files;
    KeyValueStore store(dir.path(), QStringLiteral("settings"), files.factory());
    store.open();
    QVERIFY(store.waitForSaved());

    // Set after the rewrite that open() causes, which would otherwise take the hook. It runs on
    // the worker: it reports that the write has begun, then blocks until the test lets it go.
    files.beforeFirstStoreWrite = [&] {
        firstWriteStarted.release();
        releaseFirstWrite.acquire();
    };
    // A failed check must not leave the worker waiting, or the store could never be destroyed.
    auto release = qScopeGuard([&] { releaseFirstWrite.release(); });

    QSignalSpy finished(&store, &KeyValueStore::rewriteFinished);
    store.write(QStringLiteral("language_code"), QStringLiteral("en"));
    // Ends the run, so the first rewrite starts with "en" alone.
    QCoreApplication::processEvents();
    QVERIFY(firstWriteStarted.tryAcquire(1, 5000));

    store.write(QStringLiteral("language_code"), QStringLiteral("de"));
    store.write(QStringLiteral("country_code"), QStringLiteral("DE"));
    QCoreApplication::processEvents();
    // Had the second rewrite started beside the first, it would open the store file meanwhile.
    QTest::qWait(50);
    // The one open file is the one held back; the second rewrite is still waiting its turn.
    QCOMPARE(files.probe->openNow.load(), 1);
    // From here the release is done by hand; without dismiss() the guard would release a second
    // time at the end.
    release.dismiss();
    releaseFirstWrite.release();

    QVERIFY(store.waitForSaved());
    QCOMPARE(finished.size(), 2);
    QCOMPARE(finished.at(0).at(0).toBool(), true);
    QCOMPARE(finished.at(1).at(0).toBool(), true);
    // The highest count over the whole test, so an overlap after the release would show too.
    QCOMPARE(files.probe->mostOpenAtOnce.load(), 1);
    const QByteArray last = QByteArrayLiteral(R"({"language_code":"de","country_code":"DE"})");
    QCOMPARE(readFile(store.storeFilePath()), last);
    QCOMPARE(readFile(store.backupFilePath()), last);
}

void TestStore::keyOrderOnDisk_data() {
    // Steps: "key=value" writes an integer, "-key" removes.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("first-written order")
        << QStringList{u"b=1"_s, u"a=2"_s, u"c=3"_s} << QByteArray(R"({"b":1,"a":2,"c":3})");
    QTest::newRow("overwrite keeps its place")
        << QStringList{u"b=1"_s, u"a=2"_s, u"c=3"_s, u"a=20"_s} << QByteArray(R"({"b":1,"a":20,"c":3})");
    // Removing gives up the place: b was first, and after "-b" and "b=4" it follows c.
    QTest::newRow("removed and written again goes last")
        << QStringList{u"b=1"_s, u"a=2"_s, u"c=3"_s, u"-b"_s, u"b=4"_s}
        << QByteArray(R"({"a":2,"c":3,"b":4})");
    QTest::newRow("remove a missing key") << QStringList{u"a=1"_s, u"-z"_s} << QByteArray(R"({"a":1})");
}

void TestStore::keyOrderOnDisk() {
    QFETCH(QStringList, steps);
    QFETCH(QByteArray, expected);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    KeyValueStore store(dir.path());
    store.open();
    for (const QString& step : steps) {
        if (step.startsWith(QLatin1Char('-'))) {
            store.remove(step.mid(1));
        } else {
            const auto parts = step.split(QLatin1Char('='));
            // The cast picks the integer overload: "a=20" becomes the key a with the number 20,
            // not a text.
            store.write(parts.at(0), qint64(parts.at(1).toLongLong()));
        }
        // Every step in its own run, so the file goes through each state.
        QCoreApplication::processEvents();
    }
    QVERIFY(store.waitForSaved());
    QCOMPARE(readFile(store.storeFilePath()), expected);

    // Reading must keep the order too; a QJsonObject, for one, would sort the keys.
    KeyValueStore reopened(dir.path());
    reopened.open();
    QCOMPARE(reopened.serialized(), expected);
}

void TestStore::compactUtf8RoundTrip() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString name = QStringLiteral("Jürgen Müßig 🔑");
    {
        KeyValueStore store(dir.path());
        store.open();
        store.write(QStringLiteral("name"), name);
        store.write(QStringLiteral("keepLoggedIn"), true);
        // Needs more than 32 bits and has to come back with its last digit intact.
        store.write(QStringLiteral("authTokenSign"), qint64(1734220800123));
        store.write(QStringLiteral("quote"), QStringLiteral("a \"b\"\n"));
        store.save();
        QVERIFY(store.waitForSaved());
        // ü is c3 bc, ß is c3 9f and the key symbol takes four bytes: text is written as plain
        // UTF-8, and just the quotes and the line feed are escaped. There are no spaces between
        // keys and values.
        QCOMPARE(readFile(store.storeFilePath()),
                 QByteArray("{\"name\":\"J\xc3\xbcrgen M\xc3\xbc\xc3\x9fig \xf0\x9f\x94\x91\","
                            "\"keepLoggedIn\":true,\"authTokenSign\":1734220800123,"
                            "\"quote\":\"a \\\"b\\\"\\n\"}"));
    }
    KeyValueStore reopened(dir.path());
    reopened.open();
    QCOMPARE(reopened.readString(QStringLiteral("name")), std::optional<QString>(name));
    QCOMPARE(reopened.readString(QStringLiteral("quote")),
             std::optional<QString>(QStringLiteral("a \"b\"\n")));
    QCOMPARE(reopened.readInt(QStringLiteral("authTokenSign")), std::optional<qint64>(1734220800123));
}

// Reads do not convert: the text "1" is no integer, and the number 1 is neither text nor boolean.
// A null counts as absent, for hasData() as well as for read().
void TestStore::typedReads() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    KeyValueStore store(dir.path());
    QFile file(store.storeFilePath());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(R"({"text":"1","number":1,"flag":false,"nothing":null})");
    // Closing flushes the buffered text, which open() might otherwise not find.
    file.close();
    store.open();

    QVERIFY(store.hasData(QStringLiteral("text")));
    QVERIFY(store.hasData(QStringLiteral("flag")));
    QVERIFY(!store.hasData(QStringLiteral("nothing")));
    QVERIFY(!store.hasData(QStringLiteral("absent")));
    QVERIFY(!store.read(QStringLiteral("nothing")));

    QCOMPARE(store.readString(QStringLiteral("text")), std::optional<QString>(QStringLiteral("1")));
    QVERIFY(!store.readString(QStringLiteral("number")));
    QCOMPARE(store.readInt(QStringLiteral("number")), std::optional<qint64>(1));
    QVERIFY(!store.readInt(QStringLiteral("text")));
    QCOMPARE(store.readBool(QStringLiteral("flag")), std::optional<bool>(false));
    QVERIFY(!store.readBool(QStringLiteral("number")));

    // A read right after a write sees it, long before the file does.
    store.write(QStringLiteral("text"), QStringLiteral("2"));
    QCOMPARE(store.readString(QStringLiteral("text")), std::optional<QString>(QStringLiteral("2")));
    store.remove(QStringLiteral("flag"));
    QVERIFY(!store.hasData(QStringLiteral("flag")));
}

// Neither waitForSaved() nor the event loop runs before the block ends, so the destructor has to
// finish the rewrite. The path is copied out because the store is gone when the file is read.
void TestStore::pendingChangesSurviveDestruction() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString path;
    {
        KeyValueStore store(dir.path());
        store.open();
        path = store.storeFilePath();
        store.write(QStringLiteral("useDarkTheme"), false);
        store.save();
    }
    QCOMPARE(readFile(path), QByteArray(R"({"useDarkTheme":false})"));
}

QTEST_GUILESS_MAIN(TestStore)
#include "tst_store.moc"
