/*
 * Tests how the update helper applies a staged version, checks paths and parses its arguments.
 * Each apply() row builds a real application folder with an installed version, new files below
 * update/files and their list in update/ready.txt, then runs applyUpdate() and compares what is
 * left on disk with the expected outcome. Small shell scripts stand in for the program, so a start
 * shows in the files it leaves. The path and argument tests are plain tables of input and verdict.
 */
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <updater/update_apply.h>

using namespace tessaly::updater;
using namespace Qt::StringLiterals;

namespace {

// The old version records that it ran; the new one confirms its start as the app does, with the
// whole file appearing at once (the helper may look between a plain write's create and its text).
const QByteArray oldApp = "#!/bin/sh\necho ran > \"$(dirname \"$0\")/old-ran\"\n";
// Confirms only when its first argument is --confirm-update. The 2.0 it writes is the version that
// apply() later looks for in the log.
const QByteArray confirmingApp = "#!/bin/sh\nd=\"$(dirname \"$0\")/update\"\n"
                                 "[ \"$1\" = --confirm-update ] && echo 2.0 > \"$d/started.new\" && "
                                 "mv \"$d/started.new\" \"$d/started\"\nexit 0\n";
// Ends without writing update/started, so the new version counts as unconfirmed.
const QByteArray failingApp = "#!/bin/sh\nexit 1\n";

// The first four get as far as moving files or starting the new version; the last three must be
// turned down before anything in the folder changes.
enum class Case { Confirms, EndsUnconfirmed, NotExecutable, MoveFails, UnsafeList, LinkOut, AppRuns };

class Folder {
public:
    QTemporaryDir dir;
    // Target of the link in the LinkOut case; it has to stay empty.
    QTemporaryDir outside;

    QString path(const QString& relative = {}) const {
        return relative.isEmpty() ? dir.path() : QDir(dir.path()).filePath(relative);
    }
    void write(const QString& relative, const QByteArray& bytes, bool executable = false) const {
        QDir().mkpath(QFileInfo(path(relative)).path());
        QFile file(path(relative));
        // A failed check returns from write() only: the failure is recorded, but the calling test
        // goes on.
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        file.close();
        if (executable) {
            file.setPermissions(file.permissions() | QFile::ExeOwner);
        }
    }
    QByteArray read(const QString& relative) const {
        QFile file(path(relative));
        // The marker makes a missing file differ from an empty one in a failed comparison.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
    }
};

// A process id that has ended: the app that started the helper is gone.
std::int64_t endedProcess() {
    QProcess process;
    process.start(u"/bin/true"_s, {});
    process.waitForFinished();
    // QProcess reports 0 once its child has finished, so the fallback is what callers get. It lies
    // above 4,194,304, the highest limit Linux allows for process ids, so no process can have it.
    return process.processId() ? process.processId() : 999'999'999;
}

} // namespace

// QFETCH and addColumn need both enums as metatypes, and the macro has to stand outside any
// namespace.
Q_DECLARE_METATYPE(Case)
Q_DECLARE_METATYPE(tessaly::updater::Outcome)

class TestUpdateApply : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void apply_data() {
        QTest::addColumn<Case>("kind");
        QTest::addColumn<Outcome>("outcome");
        QTest::newRow("new version confirms its start") << Case::Confirms << Outcome::Updated;
        QTest::newRow("new version ends without confirming") << Case::EndsUnconfirmed << Outcome::RolledBack;
        QTest::newRow("new version cannot be started") << Case::NotExecutable << Outcome::RolledBack;
        QTest::newRow("a move fails halfway") << Case::MoveFails << Outcome::RolledBack;
        QTest::newRow("a path leads outside") << Case::UnsafeList << Outcome::NothingApplied;
        QTest::newRow("a folder link leads outside") << Case::LinkOut << Outcome::NothingApplied;
        QTest::newRow("the app does not end") << Case::AppRuns << Outcome::NothingApplied;
    }

    void apply() {
        QFETCH(Case, kind);
        QFETCH(Outcome, outcome);
        Folder app;
        app.write(u"tessaly"_s, oldApp, true);
        app.write(u"lib/a.so"_s, "lib v1");
        // Only Confirms gets the script that confirms. NotExecutable differs from EndsUnconfirmed
        // just in the missing execute permission, so there the start itself fails.
        app.write(u"update/files/tessaly"_s, kind == Case::Confirms ? confirmingApp : failingApp,
                  kind != Case::NotExecutable);
        app.write(u"update/files/lib/a.so"_s, "lib v2");
        app.write(u"update/files/lib/new.so"_s, "new");
        // lib/new.so comes last on purpose: MoveFails blocks that entry, so the two before it have
        // something to undo.
        QByteArray list = "tessaly\nlib/a.so\nlib/new.so\n";
        if (kind == Case::MoveFails) {
            // Where the last file goes stands a folder: the first two moves must be undone.
            QVERIFY(QDir().mkpath(app.path(u"lib/new.so/x"_s)));
        } else if (kind == Case::UnsafeList) {
            // Follows three good entries, so the expected NothingApplied holds only if the whole
            // list is checked before the first move.
            list += "../escaped\n";
        } else if (kind == Case::LinkOut) {
            // The text of "plugins/evil.so" is a harmless relative path; only a look at the disk
            // shows that plugins is a link out of the folder.
            QVERIFY(QFile::link(app.outside.path(), app.path(u"plugins"_s)));
            app.write(u"update/files/plugins/evil.so"_s, "evil");
            list += "plugins/evil.so\n";
        }
        // Written after the branches above, which may add a line to the list.
        app.write(u"update/ready.txt"_s, list);

        QProcess running;
        ApplyOptions options;
        options.appDir = app.path().toStdString();
        options.exe = "tessaly";
        options.startWait = std::chrono::seconds(20);
        // The process lives for 30 seconds and the helper waits 100 milliseconds, so the wait runs
        // out while it is still running.
        if (kind == Case::AppRuns) {
            running.start(u"/bin/sleep"_s, {u"30"_s});
            QVERIFY(running.waitForStarted());
            options.waitPid = running.processId();
            options.exitWait = std::chrono::milliseconds(100);
        } else {
            options.waitPid = endedProcess();
        }
        std::vector<std::string> log;
        const Outcome result = applyUpdate(options, [&log](const std::string& line) { log.push_back(line); });
        // Ended before the checks, because a failed one leaves the function at once.
        if (running.state() != QProcess::NotRunning) {
            running.kill();
            running.waitForFinished();
        }
        QString logText;
        for (const std::string& line : log) {
            logText += QString::fromStdString(line) + u'\n';
        }
        // QVERIFY2 instead of QCOMPARE, so that a failure prints the helper's log.
        QVERIFY2(result == outcome, qPrintable(logText));

        switch (outcome) {
        case Outcome::Updated:
            QCOMPARE(app.read(u"tessaly"_s), confirmingApp);
            QCOMPARE(app.read(u"lib/a.so"_s), "lib v2"_ba);
            QCOMPARE(app.read(u"lib/new.so"_s), "new"_ba);
            QVERIFY(!QDir(app.path(u"update"_s)).exists()); // the kept old files go once it runs
            QVERIFY2(logText.contains(u"reports version 2.0"_s), qPrintable(logText));
            break;
        case Outcome::RolledBack:
            QCOMPARE(app.read(u"tessaly"_s), oldApp);
            QCOMPARE(app.read(u"lib/a.so"_s), "lib v1"_ba);
            // In MoveFails lib/new.so is the folder this test made itself, so it rightly still
            // exists.
            if (kind != Case::MoveFails) {
                QVERIFY(!QFileInfo::exists(app.path(u"lib/new.so"_s)));
            }
            // The update folder goes after a rollback too. The old program runs on its own once
            // started, so its old-ran file is polled for, up to 10 seconds, instead of being
            // expected at once.
            QVERIFY(!QDir(app.path(u"update"_s)).exists());
            // The previous version was started again.
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(app.path(u"old-ran"_s)), 10000);
            break;
        case Outcome::NothingApplied:
            QCOMPARE(app.read(u"tessaly"_s), oldApp);
            QCOMPARE(app.read(u"lib/a.so"_s), "lib v1"_ba);
            QVERIFY(!QFileInfo::exists(app.path(u"lib/new.so"_s)));
            // Shows that nothing was written through the plugins link.
            QVERIFY(QDir(app.outside.path()).isEmpty());
            // When nothing was applied, the helper does not start the old program either.
            QVERIFY(!QFileInfo::exists(app.path(u"old-ran"_s)));
            break;
        }
    }

    void paths_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("safe");
        QTest::newRow("file") << u"tessaly"_s << true;
        QTest::newRow("nested") << u"lib/qt/a.so"_s << true;
        QTest::newRow("parent") << u"../x"_s << false;
        // Enters a, returns to the application folder and then climbs above it, so a check of the
        // first segment alone would miss it.
        QTest::newRow("parent inside") << u"a/../../x"_s << false;
        // Three dots are no parent reference, yet such a segment is refused as well.
        QTest::newRow("parent with dots") << u".../x"_s << false;
        QTest::newRow("absolute") << u"/etc/passwd"_s << false;
        // Backslashes are refused on every platform, since Windows reads them as separators.
        QTest::newRow("backslash") << u"a\\..\\x"_s << false;
        QTest::newRow("drive") << u"C:/x"_s << false;
        QTest::newRow("empty segment") << u"a//b"_s << false;
        // A listed file must not land in the folder that holds the staged files and the list
        // itself.
        QTest::newRow("update folder") << u"update/files/x"_s << false;
        QTest::newRow("control character") << u"a\tb"_s << false;
    }

    void paths() {
        QFETCH(QString, path);
        QFETCH(bool, safe);
        QCOMPARE(isSafeRelativePath(path.toStdString()), safe);
    }

    void arguments_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("complete") << QStringList{u"--app-dir"_s, u"/opt/tessaly"_s, u"--wait-pid"_s, u"42"_s,
                                                 u"--exe"_s, u"tessaly"_s}
                                  << true;
        QTest::newRow("relative folder") << QStringList{u"--app-dir"_s, u"opt"_s, u"--wait-pid"_s, u"42"_s,
                                                        u"--exe"_s, u"tessaly"_s}
                                         << false;
        // The program's name is held to the application folder too; this one climbs out of it.
        QTest::newRow("program outside") << QStringList{u"--app-dir"_s, u"/opt/t"_s, u"--wait-pid"_s, u"42"_s,
                                                        u"--exe"_s, u"../../bin/sh"_s}
                                         << false;
        QTest::newRow("no process") << QStringList{u"--app-dir"_s, u"/opt/t"_s, u"--exe"_s, u"tessaly"_s}
                                    << false;
        // The value is a number, but no process has a negative id.
        QTest::newRow("bad number") << QStringList{u"--app-dir"_s, u"/opt/t"_s, u"--wait-pid"_s, u"-1"_s,
                                                   u"--exe"_s, u"tessaly"_s}
                                    << false;
        QTest::newRow("unknown") << QStringList{u"--script"_s, u"x"_s} << false;
    }

    void arguments() {
        QFETCH(QStringList, arguments);
        QFETCH(bool, accepted);
        std::vector<std::string> list;
        for (const QString& argument : arguments) {
            list.push_back(argument.toStdString());
        }
        std::string error;
        QCOMPARE(parseArguments(list, &error).has_value(), accepted);
        // The error text and the result must agree: empty when the arguments are accepted, filled
        // when they are refused.
        QCOMPARE(error.empty(), accepted);
    }
};

// Runs on a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestUpdateApply)
#include "tst_update_apply.moc"
