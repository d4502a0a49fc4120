/*
 * Takes DesktopUpdaterController through check, download and restart against an UpdateHost and a
 * temporary directory that plays the installed application. make() replaces starting the helper
 * and quitting with lambdas that record the call in members, which init() clears for every row.
 * The order matters: the host's content is set first, then comes the check, which decides what is
 * offered, then the download, and only after a completed download does restart() hand over. The
 * tests change the host between these steps to make one of them fail.
 */
#include "update_host.h"

#include <core/desktop_updater_controller.h>
#include <memory>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace tessaly;
using namespace tessaly::testing;
using namespace Qt::StringLiterals;

namespace {

using Files = UpdateFiles;
using Host = UpdateHost;

// An installation of version 1 in a directory that is deleted with the object.
struct Installed {
    QTemporaryDir dir;
    Installed() {
        write(u"tessaly"_s, "app v1");
        write(u"lib/a.so"_s, "lib v1");
    }
    // Creates missing parent directories first. A failing QVERIFY leaves just this function: the
    // test is marked as failed but its caller continues.
    void write(const QString& path, const QByteArray& bytes) const {
        QDir(dir.path()).mkpath(QFileInfo(path).path());
        QFile file(QDir(dir.path()).filePath(path));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    // A file that cannot be opened reads as empty, so a missing file and an empty one look the
    // same.
    QByteArray read(const QString& path) const {
        QFile file(QDir(dir.path()).filePath(path));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

// Compared with Installed, the application differs, lib/a.so is the same and lib/new.so is missing
// there: two files to fetch, 23 + 40'000 bytes.
const Files versionTwo{{u"tessaly"_s, "app v2, somewhat longer"}, {u"lib/a.so"_s, "lib v1"},
                       {u"lib/new.so"_s, QByteArray(40'000, 'n')}};

} // namespace

class TestDesktopUpdater : public QObject {
    Q_OBJECT

    std::unique_ptr<DesktopUpdaterController> make(const Host& host, const Installed& installed,
                                                   const QString& publicKey = {}) {
        DesktopUpdaterController::Settings settings;
        settings.archiveUrl = host.archiveUrl();
        settings.appDir = installed.dir.path();
        // The number that offers are compared with: items numbered 2 are newer, item 1 is equal
        // and is not offered.
        settings.installedVersion = 1;
        settings.publicKey = publicKey;
        // The lambdas write to the test object, which outlives each controller. Returning true
        // tells the controller that the helper has started.
        settings.startHelper = [this](const QString& program, const QStringList& arguments) {
            m_helperProgram = program;
            m_helperArguments = arguments;
            return true;
        };
        settings.quit = [this] { ++m_quits; };
        // Without a lookup each text is its own key, so failures can be compared with keys such as
        // updater_filesRejectedText. Two texts get real placeholders, to show what is filled in.
        UpdaterTexts texts = UpdaterTexts::fromLookup(nullptr);
        texts.newVersionAvailable = u"{} {} is here"_s;
        texts.newVersionLong = u"{} MB to fetch"_s;
        return std::make_unique<DesktopUpdaterController>(std::move(settings), texts);
    }

    // Runs one check to its end; true says that it finished, not that it found anything.
    static bool checked(DesktopUpdaterController& controller) {
        // Has to exist before check() is called, because the signal may come from inside that
        // call; waiting alone would then miss it and time out.
        QSignalSpy finished(&controller, &DesktopUpdaterController::checkFinished);
        controller.check();
        // A check that needs nothing from the host ends at once.
        return !finished.isEmpty() || finished.wait(10000);
    }

    // Version 2.0 published and checked: the controller offering it, or null.
    std::unique_ptr<DesktopUpdaterController> offered(Host& host, const Installed& installed) {
        host.publish({updateItem("2.0", 2, host.folder())});
        host.version(versionTwo);
        auto controller = make(host, installed);
        // Null when the check does not finish or offers nothing, so callers verify the pointer
        // before they use it.
        return checked(*controller) && controller->updateAvailable() ? std::move(controller) : nullptr;
    }

    // True as soon as the download is no longer running, failed or not; callers tell the two apart
    // by downloaded() and failureText().
    static bool downloadEnded(DesktopUpdaterController& controller) {
        controller.download();
        return QTest::qWaitFor([&controller] { return !controller.downloading(); }, 10000);
    }

    QString m_helperProgram;
    QStringList m_helperArguments;
    // A count and not a flag, so that quitting twice would show.
    int m_quits = 0;

private Q_SLOTS:
    // The test object is shared by all tests, so what one of them recorded would otherwise still
    // be there for the next.
    void init() {
        m_helperProgram.clear();
        m_helperArguments.clear();
        m_quits = 0;
    }

    void check_data() {
        // Selects the case in check()'s switch, so the numbers in both places have to agree; 0
        // takes the default branch.
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("offered");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("explanation");
        QTest::addColumn<bool>("mandatory");
        QTest::newRow("newer version, two changed files") << 0 << u"2.0"_s << u"Tessaly 2.0 is here"_s
                                                          << u"0.04 MB to fetch"_s << false;
        QTest::newRow("only other platforms") << 1 << QString() << QString() << QString() << false;
        QTest::newRow("later item wins a tie") << 2 << u"2.0-b"_s << u"Tessaly 2.0-b is here"_s
                                               << u"0.04 MB to fetch"_s << false;
        QTest::newRow("equal version") << 3 << QString() << QString() << QString() << false;
        // A newer version is offered even when no file differs; the size is then zero.
        QTest::newRow("all files match") << 4 << u"2.0"_s << u"Tessaly 2.0 is here"_s << u"0.00 MB to fetch"_s
                                         << false;
        QTest::newRow("mandatory") << 5 << u"2.0"_s << u"Tessaly 2.0 is here"_s << u"0.04 MB to fetch"_s << true;
        QTest::newRow("hash list missing") << 6 << QString() << QString() << QString() << false;
        QTest::newRow("installed by a package manager") << 7 << QString() << QString() << QString() << false;
    }

    void check() {
        QFETCH(int, kind);
        QFETCH(QString, offered);
        QFETCH(QString, line);
        QFETCH(QString, explanation);
        QFETCH(bool, mandatory);
        Host host;
        Installed installed;
        const std::string other = updatePlatform() == u"linux"_s ? "windows" : "linux";
        const std::string url = host.folder();
        host.version(versionTwo);
        switch (kind) {
        // Far newer than the installed version, so the platform alone can be what rules it out.
        case 1: host.publish({updateItem("9.0", 9, url, false, other)}); break;
        // Both items have number 2; the one listed later is expected, 2.0-b.
        case 2: host.publish({updateItem("2.0-a", 2, url), updateItem("2.0-b", 2, url)}); break;
        case 3: host.publish({updateItem("1.0", 1, url)}); break;
        case 4:
            host.publish({updateItem("2.0", 2, url)});
            // Lists exactly what Installed contains, so nothing is left to fetch.
            host.version({{u"tessaly"_s, "app v1"}, {u"lib/a.so"_s, "lib v1"}});
            break;
        case 5: host.publish({updateItem("2.0", 2, url, true)}); break;
        case 6:
            host.publish({updateItem("2.0", 2, url)});
            // Without the list it cannot be told which files changed. The check still has to
            // finish, just without an offer.
            host.remove("/v2/hashes.json");
            break;
        case 7:
            host.publish({updateItem("2.0", 2, url)});
            // The marker file in the application directory turns the check off before any request.
            // This is the case where checkFinished comes from inside check().
            installed.write(DesktopUpdaterController::packageManagedMarker(), "updated by the system\n");
            break;
        default: host.publish({updateItem("2.0", 2, url)}); break;
        }
        auto controller = make(host, installed);
        QVERIFY(checked(*controller));
        QCOMPARE(controller->updateAvailable(), !offered.isEmpty());
        QCOMPARE(controller->newestVersion(), offered);
        QCOMPARE(controller->mandatory(), mandatory);
        if (kind == 7) {
            QCOMPARE(host.requestCount(), 0); // not even asked
        }
        // Without an offer there are no lines, sizes or notes to compare.
        if (offered.isEmpty()) {
            return;
        }
        QCOMPARE(controller->availabilityLine(), line);
        QCOMPARE(controller->explanationLine(), explanation);
        if (kind == 0) {
            // The app and the new library; the unchanged library is not fetched.
            QCOMPARE(controller->changedList().size(), 2);
            // 40'023 bytes are 39.08 KB or 0.038 MB, which the explanation line shows as 0.04 MB.
            QCOMPARE(controller->downloadSizeKb(), (23.0 + 40'000.0) / 1024.0);
        }
        // One entry in the tie row as well, where two items were published.
        QCOMPARE(controller->releaseNotes().size(), 1);
        // A mandatory version cannot be skipped.
        controller->skip();
        QCOMPARE(controller->skipped(), !mandatory);
    }

    // hostile() chooses what to break by the start or end of the row's name, so renaming a row can
    // change what it tests. A name that matches no branch runs with valid, signed content, as
    // "good signature" does on purpose.
    void hostile_data() {
        QTest::addColumn<QString>("case_");
        QTest::addColumn<bool>("offered");
        for (const char* name : {"traversal in the hash list", "absolute path in the hash list",
                                 "item URL over plain http to another host", "archive past its size limit",
                                 "key set, signature missing", "key set, signature by another key",
                                 "key set, signature over other bytes", "key set, signature not Base64"}) {
            QTest::newRow(name) << QString::fromLatin1(name) << false;
        }
        QTest::newRow("key set, good signature") << u"good signature"_s << true;
        QTest::newRow("no key, no signature") << u"unsigned"_s << true;
    }

    void hostile() {
        QFETCH(QString, case_);
        QFETCH(bool, offered);
        Host host;
        Installed installed;
        SigningKey key = newSigningKey();
        SigningKey other = newSigningKey();
        QString publicKey = publicKeyText(key.get());
        // Begins with a version that would be accepted; the branches below each change one thing,
        // so a refusal has one possible cause.
        host.publish({updateItem("2.0", 2, host.folder())});
        host.version(versionTwo, key.get());
        // Signed, so that only the path refuses these lists.
        if (case_.startsWith(u"traversal")) {
            host.version({{u"../escape"_s, "x"}}, key.get());
        } else if (case_.startsWith(u"absolute")) {
            host.version({{u"/etc/escape"_s, "x"}}, key.get());
        } else if (case_.startsWith(u"item URL")) {
            host.publish({updateItem("2.0", 2, "http://updates.example.org/v2")});
        } else if (case_.startsWith(u"archive past")) {
            // One byte more than 1 MiB, 1'048'577 in all.
            host.publish({updateItem("2.0", 2, host.folder())}, QByteArray(1024 * 1024 + 1, 'd'));
        } else if (case_.endsWith(u"missing")) {
            host.remove("/v2/hashes.json.sig");
        } else if (case_.endsWith(u"another key")) {
            // The list is signed again with the second key while the controller keeps the public
            // key of the first.
            host.version(versionTwo, other.get());
        } else if (case_.endsWith(u"other bytes")) {
            // A genuine signature by the right key, made over "[]" and not over the list that is
            // served.
            host.set("/v2/hashes.json.sig", PeerAnswer::raw(200, "text/plain", signatureText(key.get(), "[]")));
        } else if (case_.endsWith(u"not Base64")) {
            host.set("/v2/hashes.json.sig", PeerAnswer::raw(200, "text/plain", "!!!!"));
        } else if (case_ == u"unsigned") {
            host.remove("/v2/hashes.json.sig");
            // Both the signature and the key are gone: with no key configured, an unsigned list is
            // accepted.
            publicKey.clear();
        }
        auto controller = make(host, installed, publicKey);
        QVERIFY(checked(*controller));
        // A refusal is a finished check without an offer, not a check that hangs.
        QCOMPARE(controller->updateAvailable(), offered);
    }

    void download_data() {
        QTest::addColumn<QString>("served");
        QTest::addColumn<QString>("failure"); // empty: the download completes
        QTest::newRow("every file as listed") << u"as listed"_s << QString();
        // The length agrees, so the contents have to be compared with the list to notice.
        QTest::newRow("same length, other bytes") << u"other bytes"_s << u"updater_filesRejectedText"_s;
        QTest::newRow("shorter than listed") << u"shorter"_s << u"updater_filesRejectedText"_s;
        // Reported as a failed download, unlike a short file, which arrives in full and is then
        // rejected.
        QTest::newRow("longer than listed") << u"longer"_s << u"updater_downloadFailedText"_s;
        QTest::newRow("connection cut mid-file") << u"truncated"_s << u"updater_downloadFailedText"_s;
        QTest::newRow("not found") << u"404"_s << u"updater_downloadFailedText"_s;
    }

    void download() {
        QFETCH(QString, served);
        QFETCH(QString, failure);
        Host host;
        Installed installed;
        // The check runs while the host is still right, so the hash list describes the proper
        // files; what is changed below differs from that list.
        auto controller = offered(host, installed);
        QVERIFY(controller);

        const QByteArray target = "/v2/lib/new.so";
        const QByteArray bytes = versionTwo.value(u"lib/new.so"_s);
        // Just this one file is altered. The application file stays good, so the test also shows
        // that one bad file discards the whole download.
        if (served == u"other bytes") {
            host.set(target, PeerAnswer::raw(200, "application/octet-stream", QByteArray(bytes.size(), 'X')));
        } else if (served == u"shorter") {
            // A complete response of 39'999 bytes: the transfer itself succeeds and the comparison
            // with the list has to catch it.
            host.set(target, PeerAnswer::raw(200, "application/octet-stream", bytes.chopped(1)));
        } else if (served == u"longer") {
            host.set(target, PeerAnswer::raw(200, "application/octet-stream", bytes + "x"));
        } else if (served == u"truncated") {
            // The connection ends after 100 of the 40'000 bytes.
            host.set(target, PeerAnswer::truncated(200, bytes.left(100)));
        } else if (served == u"404") {
            host.remove(target);
        }
        QVERIFY(downloadEnded(*controller));
        const QDir update(controller->updateDir());
        QCOMPARE(controller->failureText(), failure);
        QCOMPARE(controller->downloaded(), failure.isEmpty());
        if (!failure.isEmpty()) {
            // Nothing half-downloaded stays; the offer stays for another try or the next start.
            QVERIFY(!update.exists());
            QVERIFY(controller->updateAvailable());
            return;
        }
        QCOMPARE(controller->progress(), 1.0);
        QCOMPARE(controller->receivedKb(), controller->downloadSizeKb());
        QCOMPARE(controller->progressLine(), u"100% (0.04 MB / 0.04 MB)"_s);
        QFile ready(update.filePath(u"ready.txt"_s));
        QVERIFY(ready.open(QIODevice::ReadOnly));
        // One changed path to a line, in sorted order and with a final newline; lib/a.so is absent
        // because it did not change.
        QCOMPARE(ready.readAll(), "lib/new.so\ntessaly\n"_ba);
        for (const QString& path : {u"tessaly"_s, u"lib/new.so"_s}) {
            QFile file(update.filePath(u"files/"_s + path));
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), versionTwo.value(path));
        }
        // Downloading changes nothing installed.
        QCOMPARE(installed.read(u"tessaly"_s), "app v1"_ba);
    }

    void restartHandsOverToTheHelper() {
        Host host;
        Installed installed;
        auto controller = offered(host, installed);
        QVERIFY(controller);
        // A refused restart must have no effect either: no helper here, and the single quit
        // counted at the end belongs to the second call.
        QVERIFY(!controller->restart()); // nothing downloaded yet
        QVERIFY(m_helperProgram.isEmpty());
        QVERIFY(downloadEnded(*controller));
        QVERIFY(controller->restart());
        // Takes the part before the first dot, so the name also matches where programs end in
        // .exe.
        QCOMPARE(QFileInfo(m_helperProgram).fileName().section(u'.', 0, 0), u"tessaly-updater"_s);
        QCOMPARE(QFileInfo(m_helperProgram).absolutePath(), QDir(installed.dir.path()).absolutePath());
        // An option's value is the argument right after its name.
        QCOMPARE(m_helperArguments.value(m_helperArguments.indexOf(u"--app-dir"_s) + 1),
                 QDir(installed.dir.path()).absolutePath());
        QCOMPARE(m_helperArguments.value(m_helperArguments.indexOf(u"--wait-pid"_s) + 1),
                 QString::number(QCoreApplication::applicationPid()));
        QCOMPARE(m_quits, 1);
    }

    void placeholdersFillFromTheLeft_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("values");
        QTest::addColumn<QString>("filled");
        QTest::newRow("two") << u"{} {} is available"_s << QStringList{u"Tessaly"_s, u"2.0"_s}
                             << u"Tessaly 2.0 is available"_s;
        // The "{}" that comes from the first value must not be filled again: the second value goes
        // to the second mark of the original text.
        QTest::newRow("value holding braces") << u"{} and {}"_s << QStringList{u"{}"_s, u"x"_s} << u"{} and x"_s;
        // Values left over once the marks run out are dropped.
        QTest::newRow("fewer marks") << u"size {}"_s << QStringList{u"1"_s, u"2"_s} << u"size 1"_s;
        QTest::newRow("no marks") << u"Update"_s << QStringList{u"1"_s} << u"Update"_s;
    }

    void placeholdersFillFromTheLeft() {
        QFETCH(QString, text);
        QFETCH(QStringList, values);
        QFETCH(QString, filled);
        QCOMPARE(DesktopUpdaterController::fill(text, values), filled);
    }

    void textsFromTheirKeys() {
        const UpdaterTexts bare = UpdaterTexts::fromLookup(nullptr);
        // A missing lookup leaves the key itself as the text, which the failure texts in
        // download_data depend on.
        QCOMPARE(bare.updateAvailable, u"updater_updateAvailableText"_s);
        QCOMPARE(bare.warningConfirm, u"updater_warningConfirmText"_s);
        // The upper-case result proves that the text came from the lookup and that it was asked
        // with the full key.
        const UpdaterTexts looked = UpdaterTexts::fromLookup([](const QString& key) { return key.toUpper(); });
        QCOMPARE(looked.download, u"UPDATER_DOWNLOADTEXT"_s);
        // A new text changes this number, so it has to be raised along with the keys.
        QCOMPARE(UpdaterTexts::keys().size(), 12);
    }
};

QTEST_GUILESS_MAIN(TestDesktopUpdater)
#include "tst_desktop_updater.moc"
