/*
 * Shows the app's window on a controller wired to an in-test host, clicks items found by name and
 * compares the texts that appear. A test first has `offer` publish a release and attach the
 * controller to the shared `UpdateState`, then opens the dialog through the notice or goes to the
 * settings. The helper start and the quit are replaced by callbacks that record into members, so a
 * restart can be checked while the test process lives on. `init` and `cleanup` build and take down
 * the window, host and controller around every test.
 */
#include "app_fixture.h"
#include "signed_in_window.h"
#include "update_host.h"

#include <api.h>
#include <desktop_updater_controller.h>
#include <memory>
#include <QtQml/qqmlextensionplugin.h>
#include <QTest>
#include <shell/app_routes.h>
#include <shell/app_style.h>
#include <shell/localization.h>
#include <shell/update_state.h>

// A statically linked QML plugin has to be imported by name, or the linker may drop it and the QML
// engine would not find its types.
Q_IMPORT_QML_PLUGIN(TessalyPlugin)

using namespace tessaly;
using namespace tessaly::test;
using namespace tessaly::testing;
using namespace Qt::StringLiterals;

namespace {

// The sizes decide the texts checked below: together 42,000 bytes, shown as 0.04 MB, of which the
// first file alone is 30,000, or 71.4 %, shown as 71%.
const UpdateFiles release{{u"tessaly"_s, QByteArray(30'000, 'a')}, {u"lib/b.so"_s, QByteArray(12'000, 'b')}};

} // namespace

// The update dialog of the sign-in screens and the settings' update card, on a controller that
// checks and downloads from a host on loopback, as the person sees and uses them.
class TestUpdateDialog : public QObject {
    Q_OBJECT

    std::unique_ptr<AppFixture> m_fixture;
    std::unique_ptr<UpdateHost> m_host;
    std::unique_ptr<DesktopUpdaterController> m_updater;
    std::unique_ptr<RootWindow> m_root;
    // Stays empty until the controller starts the helper, so emptiness proves that nothing was
    // started.
    QStringList m_helperArguments;
    int m_quits = 0;

    // A controller over the fixture's installation, offering 2.0.0 once its check has run.
    bool offer(bool mandatory) {
        // The item carries 2 against the `installedVersion` of 1 set below, which makes it an
        // update.
        m_host->publish({updateItem("2.0.0", 2, m_host->folder(), mandatory)});
        m_host->version(release);
        DesktopUpdaterController::Settings settings;
        settings.archiveUrl = m_host->archiveUrl();
        settings.appDir = m_fixture->dir.filePath(u"app"_s);
        settings.installedVersion = 1;
        // Returning true tells the controller that the helper started, so it goes on to `quit`; no
        // process is launched.
        settings.startHelper = [this](const QString&, const QStringList& arguments) {
            m_helperArguments = arguments;
            return true;
        };
        settings.quit = [this] { ++m_quits; };
        m_updater = std::make_unique<DesktopUpdaterController>(settings, API::getDesktopUpdateLocalization());
        // Attached before the check runs, so the state can follow the controller from the start.
        // The state gets a bare pointer while `m_updater` keeps ownership, hence the reset order
        // in `cleanup`.
        UpdateState::instance()->attach(m_updater.get());
        m_updater->check();
        // Waiting runs the event loop, which the check needs to get its answers. False means that
        // no update turned up within ten seconds.
        return QTest::qWaitFor([this] { return m_updater->updateAvailable(); }, 10'000);
    }

    // Needs an available update, since without one no notice appears. Returns the dialog's text
    // item, or null when the notice or the dialog fails to show up in time, so a caller can put
    // the call straight into `QVERIFY`.
    QQuickItem* openDialogFromTheNotice() {
        RouteHelper::goTo(u"/auth/login"_s);
        QQuickItem* notice = nullptr;
        // The condition also assigns `notice`, so the item found by the last poll is the one
        // clicked.
        if (!QTest::qWaitFor([&] { return (notice = m_root->item(u"updateNotice"_s)) != nullptr; })) {
            return nullptr;
        }
        m_root->click(notice);
        QQuickItem* text = nullptr;
        return QTest::qWaitFor([&] { return (text = m_root->item(u"updateDialogText"_s)) != nullptr; }) ? text
                                                                                                        : nullptr;
    }

    // A missing item gives a readable placeholder instead of a null access, so a failed comparison
    // names the cause and a polling one can keep trying until the item appears.
    QString textOf(const QString& name) const {
        QQuickItem* item = m_root->item(name);
        return item ? item->property("text").toString() : u"(not shown)"_s;
    }

private Q_SLOTS:
    void initTestCase() { useAppStyle(); }

    void init() {
        API::reset();
        pointServiceAtNothing();
        m_fixture = std::make_unique<AppFixture>();
        QVERIFY(m_fixture->start());
        m_host = std::make_unique<UpdateHost>();
        QVERIFY(m_host->started());
        m_root = std::make_unique<RootWindow>();
        QVERIFY(m_root->load());
        // Qt Test runs every test function on the same object, so what an earlier test recorded
        // has to be cleared here.
        m_helperArguments.clear();
        m_quits = 0;
    }

    // Users go before what they use: the window before the state it shows, the state before the
    // controller it points to, and the controller before the host, which may still hold an
    // unfinished download. A test that made no controller resets a null pointer, which does
    // nothing.
    void cleanup() {
        m_root.reset();
        UpdateState::instance()->reset();
        m_updater.reset();
        m_host.reset();
        m_fixture.reset();
        AppConfig::setCurrent({});
        API::reset();
    }

    void downloadThenRestart() {
        RouteHelper::goTo(u"/auth/login"_s);
        QTRY_VERIFY(m_root->item(u"loginButton"_s));
        // The check ends while the screen is shown: the notice follows it.
        QVERIFY(offer(false));
        QTRY_COMPARE(textOf(u"updateNotice"_s), u"Version 2.0.0 is available. Please update to continue."_s);
        QVERIFY(openDialogFromTheNotice());
        QCOMPARE(m_root->find(u"updateDialog"_s, false)->property("title").toString(), u"Update available"_s);
        QCOMPARE(textOf(u"updateDialogText"_s), u"Tessaly 2.0.0 is available, 0.04 MB will be downloaded"_s);
        QVERIFY(!m_root->item(u"loginButton"_s)->isEnabled());
        QVERIFY(m_root->item(u"updateDialogSkip"_s));
        QVERIFY(!m_root->item(u"updateDialogRestart"_s));

        m_root->click(m_root->item(u"updateDialogDownload"_s));
        QTRY_VERIFY_WITH_TIMEOUT(m_root->item(u"updateDialogRestart"_s), 10'000);
        QVERIFY(!m_root->item(u"updateDialogDownload"_s));
        QVERIFY(!m_root->item(u"updateDialogProgress"_s));

        // The warning first; cancelling it starts nothing.
        m_root->click(m_root->item(u"updateDialogRestart"_s));
        QTRY_VERIFY(m_root->item(u"restartWarningCancel"_s));
        QCOMPARE(textOf(u"restartWarningText"_s),
                 u"The app will close and restart to install the update. Unsaved changes will be lost."_s);
        m_root->click(m_root->item(u"restartWarningCancel"_s));
        QTRY_VERIFY(!m_root->item(u"restartWarningConfirm"_s));
        QVERIFY(m_helperArguments.isEmpty());

        m_root->click(m_root->item(u"updateDialogRestart"_s));
        QTRY_VERIFY(m_root->item(u"restartWarningConfirm"_s));
        m_root->click(m_root->item(u"restartWarningConfirm"_s));
        // The quit is counted, so a second one would fail here too.
        QTRY_COMPARE(m_quits, 1);
        QVERIFY(m_helperArguments.contains(u"--app-dir"_s));
    }

    void progressWhileDownloading() {
        // The release has to be on the host first; the stalled answer then takes the place of one
        // of its files.
        QVERIFY(offer(false));
        // One file never arrives: the download stays under way.
        m_host->set("/v2/lib/b.so", PeerAnswer::stall());
        QVERIFY(openDialogFromTheNotice());
        m_root->click(m_root->item(u"updateDialogDownload"_s));
        // The first file's 30,000 bytes have arrived and the stalled one adds nothing, so the text
        // settles at 71%.
        QTRY_COMPARE_WITH_TIMEOUT(textOf(u"updateDialogProgress"_s), u"71% (0.03 MB / 0.04 MB)"_s, 10'000);
        QVERIFY(m_root->item(u"updateDialogBusy"_s));
        QVERIFY(!m_root->item(u"updateDialogSkip"_s));
        QVERIFY(!m_root->item(u"updateDialogDownload"_s));
        QVERIFY(!m_root->item(u"updateDialogRestart"_s));
    }

    void failedDownloadSaysSo() {
        QVERIFY(offer(false));
        // Removed after the check has succeeded, so the update is offered and the failure falls
        // into the download.
        m_host->remove("/v2/lib/b.so");
        QVERIFY(openDialogFromTheNotice());
        m_root->click(m_root->item(u"updateDialogDownload"_s));
        QTRY_VERIFY_WITH_TIMEOUT(m_root->item(u"updateDialogFailure"_s), 10'000);
        QCOMPARE(textOf(u"updateDialogFailure"_s),
                 u"The download failed. Please try again or restart the app later."_s);
        QVERIFY(m_root->item(u"updateDialogDownload"_s));
        QVERIFY(!m_root->item(u"updateDialogRestart"_s));
    }

    void skipOnlyWhenNotMandatory_data() {
        QTest::addColumn<bool>("mandatory");
        // The prefix of the object names: "updateCard" and "Skip" give "updateCardSkip", which
        // lets one test body serve both places.
        QTest::addColumn<QString>("where");
        QTest::newRow("dialog, optional") << false << u"updateDialog"_s;
        QTest::newRow("dialog, mandatory") << true << u"updateDialog"_s;
        QTest::newRow("card, optional") << false << u"updateCard"_s;
        QTest::newRow("card, mandatory") << true << u"updateCard"_s;
    }

    void skipOnlyWhenNotMandatory() {
        QFETCH(bool, mandatory);
        QFETCH(QString, where);
        QVERIFY(offer(mandatory));
        if (where == u"updateDialog"_s) {
            QVERIFY(openDialogFromTheNotice());
        } else {
            RouteHelper::goTo(u"/settings"_s);
            QTRY_VERIFY(m_root->item(u"updateCardDownload"_s));
            QCOMPARE(textOf(u"updateCardAvailability"_s), u"Tessaly 2.0.0 is available"_s);
        }
        QVERIFY(m_root->item(where + u"Download"_s));
        QCOMPARE(m_root->item(where + u"Skip"_s) != nullptr, !mandatory);
        // A mandatory update has no skip button to press, so the rest does not apply.
        if (mandatory) {
            return;
        }
        // Skipping hides the card (and closes the dialog); the notice and the dots stay.
        m_root->click(m_root->item(where + u"Skip"_s));
        QTRY_VERIFY(!m_root->item(where + u"Download"_s));
        // Skipping is kept apart from availability: the first flag turns on and the second stays
        // on.
        QVERIFY(UpdateState::instance()->skipped());
        QVERIFY(UpdateState::instance()->updateAvailable());
    }

    void releaseNotesInTheCard() {
        QVERIFY(offer(false));
        RouteHelper::goTo(u"/settings"_s);
        QTRY_VERIFY(m_root->item(u"updateCardNotes"_s));
        m_root->click(m_root->item(u"updateCardNotes"_s));
        QObject* notes = m_root->find(u"updateCardNotesList"_s, false);
        QVERIFY(notes);
        QTRY_VERIFY(notes->property("opened").toBool());
        // Checked before `first()`, which must not be called on an empty list.
        QVERIFY(!m_root->itemsStartingWith(u"updateCardNote_"_s).isEmpty());
        QCOMPARE(m_root->itemsStartingWith(u"updateCardNote_"_s).first()->property("text").toString(),
                 u"• Faster"_s);
    }

    // A language chosen while the dialog is closed gives the next dialog its texts.
    void nextDialogInTheNewLanguage() {
        // Set on the state directly, with no controller attached, so no download size is known and
        // the text below says 0.00 MB.
        UpdateState::instance()->setAvailable(u"2.0.0"_s);
        Localization::instance()->chooseLanguageCode(u"DE"_s);
        QVERIFY(openDialogFromTheNotice());
        QCOMPARE(m_root->find(u"updateDialog"_s, false)->property("title").toString(), u"Update verfügbar"_s);
        QCOMPARE(textOf(u"updateDialogDownload"_s), u"Herunterladen"_s);
        QCOMPARE(textOf(u"updateDialogText"_s), u"Tessaly 2.0.0 ist verfügbar, 0.00 MB werden heruntergeladen"_s);
    }
};

QTEST_MAIN(TestUpdateDialog)
#include "tst_update_dialog.moc"
