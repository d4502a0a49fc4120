// A whole update of a real installation: the built app and helper copied into an application
// folder, version 0.2.0 published from it with tessaly-publish into an updates folder that
// tessaly-service serves, the check and download of the app's own updater, and the helper
// moving the files in and starting the new version, which confirms and reports 0.2.0.
#include "service_process.h"

#include <core/desktop_updater_controller.h>
#include <core/installed_version.h>
#include <core/json.h>
#include <csignal>
#include <platform/process_control.h>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace tessaly;
using namespace Qt::StringLiterals;

namespace {

bool copyExecutable(const QString& from, const QString& to) {
    QFile::remove(to);
    return QFile::copy(from, to) &&
           QFile::setPermissions(to, QFile::permissions(to) | QFile::ExeOwner | QFile::ReadOwner);
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestUpdateJourney : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void updatesABuiltAppToTheNextVersion() {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QDir top(root.path());
        const QString installed = top.filePath(u"installed"_s);
        const QString release = top.filePath(u"release"_s);
        const QString updates = top.filePath(u"updates"_s);
        const QString home = top.filePath(u"home"_s);
        for (const QString& dir : {installed, release, updates, home}) {
            QVERIFY(QDir().mkpath(dir));
        }
        // The installation at the version it was built as, and the next release: the same
        // programs plus a file that only the release has.
        for (const QString& dir : {installed, release}) {
            QVERIFY(copyExecutable(QStringLiteral(TESSALY_APP_BINARY), QDir(dir).filePath(u"tessaly"_s)));
            QVERIFY(copyExecutable(QStringLiteral(TESSALY_UPDATER_BINARY), QDir(dir).filePath(u"tessaly-updater"_s)));
        }
        QVERIFY(writeFile(QDir(release).filePath(u"assets/notes.txt"_s), "what is new\n"));
        QCOMPARE(InstalledVersion::read(installed).shortVersion, InstalledVersion::built().shortVersion);

        const QString keyFile = top.filePath(u"transport.key"_s);
        const QString transportKey = test::ServiceProcess::writeTransportKey(keyFile);
        test::ServiceProcess service(QStringLiteral(TESSALY_SERVICE_BINARY), top.filePath(u"data"_s), keyFile);
        QVERIFY(service.start(0, {u"--updates"_s, updates}));
        const QString base = u"http://127.0.0.1:"_s + QString::number(service.port());

        const qint64 next = InstalledVersion::built().shortVersion + 1;
        QProcess publish;
        publish.setProcessChannelMode(QProcess::MergedChannels);
        publish.start(QStringLiteral(TESSALY_PUBLISH_BINARY),
                      {u"--app"_s, release, u"--updates"_s, updates, u"--version"_s, u"0.2.0"_s,
                       u"--short-version"_s, QString::number(next), u"--base-url"_s, base, u"--note"_s,
                       u"Notes for the release"_s});
        QVERIFY(publish.waitForFinished(30000));
        QVERIFY2(publish.exitCode() == 0, publish.readAll().constData());

        // The app's configuration, which the new version reads when the helper starts it.
        const Json config{{"serviceBaseUrl", base.toStdString()},
                          {"transportKey", transportKey.toStdString()},
                          {"updateArchiveUrl", (base + u"/apps/tessaly/app-archive.json"_s).toStdString()},
                          {"makerUrl", "https://example.org"}};
        QVERIFY(writeFile(QDir(installed).filePath(u"config.json"_s), QByteArray::fromStdString(config.dump())));

        // The running app at the old version stands in as a process the helper waits for.
        QProcess oldApp;
        oldApp.start(u"/bin/sleep"_s, {u"60"_s});
        QVERIFY(oldApp.waitForStarted());

        QProcess helper;
        helper.setProcessChannelMode(QProcess::MergedChannels);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"HOME"_s, home);
        environment.insert(u"XDG_DOCUMENTS_DIR"_s, home);
        environment.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
        helper.setProcessEnvironment(environment);

        DesktopUpdaterController::Settings settings;
        settings.archiveUrl = base + u"/apps/tessaly/app-archive.json"_s;
        settings.appDir = installed;
        settings.installedVersion = InstalledVersion::read(installed).shortVersion;
        settings.executable = u"tessaly"_s;
        settings.processId = oldApp.processId();
        settings.startHelper = [&](const QString& program, const QStringList& arguments) {
            helper.start(program, arguments);
            return helper.waitForStarted();
        };
        settings.quit = [&] { oldApp.terminate(); };
        DesktopUpdaterController updater(settings, UpdaterTexts::fromLookup(nullptr));

        QSignalSpy checked(&updater, &DesktopUpdaterController::checkFinished);
        updater.check();
        QVERIFY(checked.wait(20000));
        QVERIFY(updater.updateAvailable());
        QCOMPARE(updater.newestVersion(), u"0.2.0"_s);
        // Only what differs is fetched: the version file and the new notes, not the programs.
        QCOMPARE(updater.changedList().size(), 2);
        updater.download();
        QTRY_VERIFY_WITH_TIMEOUT(!updater.downloading(), 20000);
        QVERIFY2(updater.downloaded(), qPrintable(updater.failureText()));
        QVERIFY(updater.restart());

        QVERIFY(helper.waitForFinished(60000));
        oldApp.waitForFinished();
        const QString log = QString::fromUtf8(readFile(QDir(installed).filePath(u"update.log"_s)));
        QVERIFY2(helper.exitCode() == 0, qPrintable(log + QString::fromUtf8(helper.readAll())));

        // The new version runs and reported its version.
        static const QRegularExpression started(u"started \\(process (\\d+)\\) and reports version 0\\.2\\.0"_s);
        const QRegularExpressionMatch match = started.match(log);
        QVERIFY2(match.hasMatch(), qPrintable(log));
        const auto pid = static_cast<pid_t>(match.captured(1).toLongLong());
        QCOMPARE(::kill(pid, 0), 0);
        QCOMPARE(QFileInfo(u"/proc/"_s + QString::number(pid) + u"/exe"_s).symLinkTarget(),
                 QDir(installed).filePath(u"tessaly"_s));
        QCOMPARE(InstalledVersion::read(installed).version, u"0.2.0"_s);
        QCOMPARE(InstalledVersion::read(installed).shortVersion, next);
        QCOMPARE(readFile(QDir(installed).filePath(u"assets/notes.txt"_s)), "what is new\n"_ba);
        QVERIFY(!QDir(QDir(installed).filePath(u"update"_s)).exists());

        ::kill(pid, SIGTERM);
        QVERIFY(platform::waitForProcessExit(pid, std::chrono::seconds(20)));
        QVERIFY(service.stop());
    }
};

QTEST_GUILESS_MAIN(TestUpdateJourney)
#include "tst_update_journey.moc"
