/*
 * Opens the vault dialogs by click in a loaded root window and compares what the window shows,
 * which requests the peer recorded and what Storage holds. init() gives each run a new peer and
 * window on the /vaults screen, with one own and one shared vault. A test registers the peer's
 * answers, reaches its dialog through the chooser or a vault's header, and acts on it. Answers
 * have to be registered before the click that needs them, and what depends on the event loop is
 * waited for with the QTRY macros.
 */
#include "signed_in_with_peer.h"

#include <api.h>
#include <memory>
#include <QPointer>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <shell/app_routes.h>
#include <shell/app_style.h>
#include <storage.h>

// Refers to the plugin class so that a static build links it in; otherwise the linker may drop it
// and the module's types are missing at run time.
Q_IMPORT_QML_PLUGIN(TessalyPlugin)

using namespace tessaly;
using namespace tessaly::test;
using namespace Qt::StringLiterals;

namespace {

// The settings test stores this as the vault's password and expects the field to show the marker
// text in its place.
const QString someHash = u"$2b$10$abcdefghijklmnopqrstuu5Jq3p1Yc1Qk1nB7p0Tz9vJ1G8oXq1m"_s;

} // namespace

// The vault dialogs in the real root, offscreen, opened from where the person opens them and
// driven by clicks and typing against an in-test peer.
class TestVaultDialogsUi : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { useAppStyle(); }

    // Runs before each test function and each of its data rows. Storage is filled before the
    // window loads, and a failed check here makes Qt Test skip the function being prepared.
    void init() {
        m_env = std::make_unique<SignedInWithPeer>();
        QVERIFY(m_env->start());
        m_peer = &m_env->peer;
        auto own = makeVault(u"v-1"_s, u"Private"_s);
        // A QDateTime built this way is in local time, and infoShowsTheFields expects the same
        // clock reading, 09:05:02, so the time zone of the machine does not matter.
        own->createdAt = QDateTime(QDate(2024, 3, 7), QTime(9, 5, 2)).toMSecsSinceEpoch();
        Storage::vaults.set(makeVaultList({own}));
        auto shared = makeSharedVault(u"v-8"_s, u"s-8"_s, u"Team"_s);
        shared->createdAt = QDateTime(QDate(2023, 11, 20), QTime(14, 0)).toMSecsSinceEpoch();
        shared->joinedAt = QDateTime(QDate(2024, 4, 1), QTime(18, 0)).toMSecsSinceEpoch();
        Storage::vaultShares.set(makeSharedVaultList({shared}));
        m_root = std::make_unique<RootWindow>();
        QVERIFY(m_root->load());
        RouteHelper::restartAt(u"/vaults"_s);
        // Cards are named by list and row: list 0 has the own vaults, list 1 the shared ones. Once
        // the first card is there, a test may click at once.
        QTRY_VERIFY(m_root->item(u"vaultCard_0_0"_s));
    }
    void cleanup() {
        m_root.reset();
        m_env.reset();
    }

    void chooserLeadsToTheDialog_data() {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("dialog");
        QTest::newRow("create") << u"createVaultOption"_s << u"createVaultDialog"_s;
        QTest::newRow("join") << u"joinVaultOption"_s << u"joinVaultDialog"_s;
    }
    void chooserLeadsToTheDialog() {
        QFETCH(QString, option);
        QFETCH(QString, dialog);
        RootWindow& root = *m_root;
        root.click(root.item(u"addVaultButton"_s));
        QTRY_VERIFY(root.item(option));
        QCOMPARE(root.item(u"createVaultOption"_s)->width(), 400.0);
        root.click(root.item(option));
        QTRY_VERIFY(root.find(dialog));
        QTRY_VERIFY(!root.find(u"createOrAddVaultDialog"_s));
        // A click outside closes the dialog without more.
        QTest::mouseClick(root.window, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
        QTRY_VERIFY(!root.find(dialog));
        // The peer is new for this row, so an empty list means that neither opening nor closing a
        // dialog sent a request.
        QCOMPARE(m_peer->paths(), QList<QByteArray>{});
    }

    void createdVaultIsListedAtOnce() {
        Json created = vaultJson("v-2", "Work");
        created["icon"] = "work_outline";
        m_peer->on("/vaults/create", 201, created);
        RootWindow& root = *m_root;
        openFromChooser(u"createVaultOption"_s);
        // The dialog focuses the name field by itself. type() names no target, so the text would
        // be lost if it came before the focus.
        QTRY_VERIFY(root.item(u"createVaultName"_s)->hasActiveFocus());
        root.type(u"Work"_s);
        // Without an icon the button does nothing.
        root.click(root.item(u"createVaultCreate"_s));
        root.click(root.item(u"iconTile_3"_s));
        QTRY_COMPARE(root.item(u"iconTile_3"_s)->property("selected").toBool(), true);
        // Must be announced before the click. Qt Test fails the test if the message does not come,
        // so this also checks that tile 3 means work_outline.
        QTest::ignoreMessage(QtDebugMsg, "Vault erstellt: Work mit Icon work_outline");
        root.click(root.item(u"createVaultCreate"_s));
        QTRY_VERIFY(!root.find(u"createVaultDialog"_s));
        // One entry also covers the earlier click without an icon: had that sent a request, the
        // POST would be listed twice.
        QCOMPARE(m_peer->paths(), QList<QByteArray>{"POST /vaults/create"});
        QTRY_VERIFY(root.item(u"vaultCard_0_1"_s));
        QCOMPARE(root.item(u"vaultCard_0_1"_s)->property("title").toString(), u"Work"_s);
    }

    // The Join button does a different job in each phase: with no code it reports an error, with a
    // code it asks the service about it, and once that is verified it sends the join itself.
    void joinShowsEachPhase() {
        // One path serves both requests, told apart by method: GET says what the vault asks for,
        // anything else is the join and is refused, with the target naming the field at fault.
        m_peer->on("/vaults/v-9/join", [](const testing::RecordedRequest& request) {
            return request.method == "GET" ? SealedPeer::sealed(200, Json{{"own_password_required", true},
                                                                          {"icon", "star_border"}})
                                           : SealedPeer::sealed(400, Json{{"message", "Choose a password"},
                                                                          {"target", "own_password"}});
        });
        RootWindow& root = *m_root;
        openFromChooser(u"joinVaultOption"_s);
        QQuickItem* code = root.item(u"joinVaultCode"_s);
        QVERIFY(!root.item(u"joinVaultSingleUsePassword"_s));
        QVERIFY(!root.item(u"joinVaultIcons"_s));

        root.click(root.item(u"joinVaultJoin"_s));
        QCOMPARE(code->property("errorText").toString(), u"Please enter a join code."_s);
        root.click(code);
        QTRY_VERIFY(code->hasActiveFocus());
        root.type(u"v-9"_s);
        root.click(root.item(u"joinVaultJoin"_s));
        QTRY_VERIFY(root.item(u"joinVaultSingleUsePassword"_s));
        QCOMPARE(code->property("errorText").toString(), QString());
        QVERIFY(code->property("readOnly").toBool());
        QVERIFY(root.item(u"joinVaultCodeVerified"_s));
        QVERIFY(root.item(u"joinVaultOwnPassword"_s));
        QVERIFY(root.item(u"joinVaultPasswordRequired"_s));
        QVERIFY(root.item(u"iconTile_7"_s)->property("selected").toBool());
        QTRY_VERIFY(root.item(u"joinVaultSingleUsePassword"_s)->hasActiveFocus());

        root.type(u"K7"_s);
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(u"^\\[APIResponse\\] Code: 400"_s));
        root.click(root.item(u"joinVaultJoin"_s));
        QTRY_COMPARE(root.item(u"joinVaultOwnPassword"_s)->property("errorText").toString(),
                     u"Choose a password"_s);
        // A message that has found its field is not repeated in the general line, and the dialog
        // stays open for another try.
        QVERIFY(root.find(u"joinVaultDialog"_s));
        QVERIFY(!root.item(u"joinVaultMessage"_s));
    }

    void headerOpensTheDialogs_data() {
        QTest::addColumn<QString>("card");
        // Buttons and dialogs are parallel lists: the button at index i opens the dialog at index
        // i, so both need the same length and order.
        QTest::addColumn<QStringList>("buttons");
        QTest::addColumn<QStringList>("dialogs");
        QTest::newRow("owner") << u"vaultCard_0_0"_s
                               << QStringList{u"shareButton"_s, u"settingsButton"_s, u"infoButton"_s}
                               << QStringList{u"vaultShareSettingsDialog"_s, u"vaultSettingsDialog"_s,
                                              u"vaultInfoDialog"_s};
        // A member has no settings of their own to change: no button that does nothing.
        QTest::newRow("member") << u"vaultCard_1_0"_s << QStringList{u"infoButton"_s}
                                << QStringList{u"vaultInfoDialog"_s};
    }
    void headerOpensTheDialogs() {
        QFETCH(QString, card);
        QFETCH(QStringList, buttons);
        QFETCH(QStringList, dialogs);
        // The share dialog asks for this as it opens. The member row registers it too, but has no
        // share button to use it.
        m_peer->on("/vaults/v-1/share", 200, Json{{"share", false}});
        openVault(card);
        RootWindow& root = *m_root;
        for (const QString& button : {u"shareButton"_s, u"settingsButton"_s, u"infoButton"_s}) {
            QCOMPARE(root.item(button) != nullptr, buttons.contains(button));
        }
        for (qsizetype i = 0; i < buttons.size(); ++i) {
            root.click(root.item(buttons.at(i)));
            // A QPointer becomes null when its object is destroyed, so the last wait proves that
            // the dialog is gone and not just hidden before the next button is clicked.
            QPointer<QObject> dialog;
            QTRY_VERIFY((dialog = root.find(dialogs.at(i))) != nullptr);
            QTest::keyClick(root.window, Qt::Key_Escape);
            QTRY_VERIFY(!dialog);
        }
    }

    void settingsShowTheMarkerAndAskBeforeDeleting() {
        openVault(u"vaultCard_0_0"_s);
        Storage::vaults()->at(0)->vaultPassword = someHash; // read as the dialog opens
        RootWindow& root = *m_root;
        root.click(root.item(u"settingsButton"_s));
        QTRY_VERIFY(root.item(u"vaultSettingsPassword"_s));
        QQuickItem* password = root.item(u"vaultSettingsPassword"_s);
        QCOMPARE(root.item(u"vaultSettingsName"_s)->property("text").toString(), u"Private"_s);
        QCOMPARE(password->property("text").toString(), u"Password is Hidden"_s);
        QCOMPARE(password->property("echoMode").toInt(), 2); // masked
        root.click(password->property("revealButton").value<QQuickItem*>());
        QTRY_COMPARE(password->property("echoMode").toInt(), 0);
        QVERIFY(root.item(u"iconTile_0"_s)->property("selected").toBool());

        root.click(root.item(u"vaultSettingsDelete"_s));
        QTRY_VERIFY(root.item(u"deleteVaultConfirm"_s));
        // Asking for confirmation must not send the request yet. Cancelling below leads back to
        // the settings dialog, which is still open.
        QCOMPARE(m_peer->paths().count("DELETE /vaults/v-1"), 0);
        root.click(root.item(u"deleteVaultCancel"_s));
        QTRY_VERIFY(!root.item(u"deleteVaultConfirm"_s));
        QVERIFY(root.find(u"vaultSettingsDialog"_s));

        m_peer->on("/vaults/v-1", 200, Json::object());
        root.click(root.item(u"vaultSettingsDelete"_s));
        QTRY_VERIFY(root.item(u"deleteVaultConfirm"_s));
        root.click(root.item(u"deleteVaultConfirm"_s));
        QTRY_COMPARE(m_peer->paths().count("DELETE /vaults/v-1"), 1);
        // The list takes the detail screen's place, with nothing behind it.
        QTRY_COMPARE(RouteHelper::currentRoute.value_or(QString()), u"/vaults"_s);
        QTRY_VERIFY(!root.find(u"vaultSettingsDialog"_s));
        QCOMPARE(root.depth(), 1);
        QCOMPARE(root.itemsStartingWith(u"vaultCard_0_"_s).size(), 0);
    }

    void infoShowsTheFields_data() {
        QTest::addColumn<QString>("card");
        QTest::addColumn<QStringList>("texts"); // identifier, created, joined (null: not shown)
        QTest::newRow("own") << u"vaultCard_0_0"_s
                             << QStringList{u"v-1"_s, u"2024-03-07 09:05:02"_s, QString()};
        QTest::newRow("shared") << u"vaultCard_1_0"_s
                                << QStringList{u"s-8"_s, u"2023-11-20 14:00:00"_s, u"2024-04-01 18:00:00"_s};
    }
    void infoShowsTheFields() {
        QFETCH(QString, card);
        QFETCH(QStringList, texts);
        openVault(card);
        RootWindow& root = *m_root;
        root.click(root.item(u"infoButton"_s));
        QTRY_VERIFY(root.item(u"vaultInfoIdentifier"_s));
        QCOMPARE(root.item(u"vaultInfoIdentifier"_s)->property("text").toString(), texts[0]);
        QCOMPARE(root.item(u"vaultInfoCreated"_s)->property("text").toString(), texts[1]);
        // A null text stands for an item that must be missing, not merely empty: the own vault has
        // no joining date to show.
        QCOMPARE(root.item(u"vaultInfoJoined"_s) != nullptr, !texts[2].isNull());
        if (!texts[2].isNull()) {
            QCOMPARE(root.item(u"vaultInfoJoined"_s)->property("text").toString(), texts[2]);
        }
        QVERIFY(!root.item(u"vaultInfoIdentifier"_s)->property("activeFocusOnTab").toBool());
        root.click(root.item(u"vaultInfoClose"_s));
        QTRY_VERIFY(!root.find(u"vaultInfoDialog"_s));
    }

    void shareShowsCodePasswordAndCountdown() {
        // The expiry is set relative to the fixture's clock. It lies 65 000 ms ahead, which is
        // 1:05, and the first text expected is 1:04, one second less.
        const qint64 now = m_env->app.clock.now();
        m_peer->on("/vaults/v-1/share", [now](const testing::RecordedRequest& request) {
            if (request.method == "PUT") {
                return SealedPeer::sealed(200, Json{{"share", false}});
            }
            return SealedPeer::sealed(
                200, Json{{"share", true}, {"code", {{"value", "K7P2-Q9"}, {"expire", now + 65'000}}}});
        });
        openVault(u"vaultCard_0_0"_s);
        RootWindow& root = *m_root;
        root.click(root.item(u"shareButton"_s));
        QTRY_VERIFY(root.item(u"vaultSharePassword"_s));
        QVERIFY(!root.item(u"vaultShareLoading"_s));
        // The share code is the vault's id; the value in the answer's code object is the share
        // password shown with it.
        QCOMPARE(root.item(u"vaultShareCode"_s)->property("text").toString(), u"v-1"_s);
        QCOMPARE(root.item(u"vaultSharePassword"_s)->property("text").toString(), u"K7P2-Q9"_s);
        QCOMPARE(root.item(u"vaultShareCountdown"_s)->property("text").toString(), u"Expires in 1:04"_s);
        QVERIFY(root.item(u"vaultShareSwitch"_s)->property("checked").toBool());
        QCOMPARE(
            root.find(u"vaultShareSettingsDialog"_s)->property("contentItem").value<QQuickItem*>()->width(),
            500.0);

        // Switched off: the block goes, the switch follows the answer.
        QTest::ignoreMessage(QtDebugMsg, "Curr: true | Val: false");
        // The PUT answers share false, and the block, the switch and the stored record all have to
        // follow it.
        root.click(root.item(u"vaultShareSwitch"_s));
        QTRY_VERIFY(!root.item(u"vaultShareBlock"_s));
        QVERIFY(!root.item(u"vaultShareSwitch"_s)->property("checked").toBool());
        QVERIFY(!Storage::vaults()->at(0)->share());
    }

    // Refused at once: the switch shows the record's own flag, the line says why.
    void shareRefusedShowsTheRecordsFlag() {
        // The refusal carries no share flag, so a checked switch can only come from this value.
        // With no code in the answer, the block stays away although the flag is true.
        Storage::vaults()->at(0)->share.set(true);
        m_peer->on("/vaults/v-1/share", 429, Json{{"message", "Too many requests"}});
        openVault(u"vaultCard_0_0"_s);
        RootWindow& root = *m_root;
        root.click(root.item(u"shareButton"_s));
        QTRY_VERIFY(root.item(u"vaultShareMessage"_s));
        QVERIFY(root.item(u"vaultShareSwitch"_s)->property("checked").toBool());
        QVERIFY(!root.item(u"vaultShareBlock"_s));
    }

    // Sign-out or session expiry closes whatever dialog is open.
    void restartClosesTheDialogs() {
        RootWindow& root = *m_root;
        openFromChooser(u"joinVaultOption"_s);
        QPointer<QObject> dialog = root.find(u"joinVaultDialog"_s);
        QVERIFY(dialog);
        // The test does not clear the session itself: restarting the route has to be enough to
        // destroy the dialog.
        RouteHelper::restartAt(u"/auth/login"_s);
        QTRY_VERIFY(!dialog);
    }

private:
    // Expects the /vaults screen. Returns when the chooser is gone, by which time the chosen
    // dialog can be found; a caller that types still has to wait for focus.
    void openFromChooser(const QString& option) {
        m_root->click(m_root->item(u"addVaultButton"_s));
        QTRY_VERIFY(m_root->item(option));
        m_root->click(m_root->item(option));
        QTRY_VERIFY(!m_root->find(u"createOrAddVaultDialog"_s));
    }
    void openVault(const QString& card) {
        m_root->click(m_root->item(card));
        QTRY_VERIFY(m_root->item(u"vaultTitle"_s));
    }

    // Declared before m_root, so the window is destroyed first even without cleanup(). m_peer
    // points into this object and is set again by each init().
    std::unique_ptr<SignedInWithPeer> m_env;
    SealedPeer* m_peer = nullptr;
    std::unique_ptr<RootWindow> m_root;
};

QTEST_MAIN(TestVaultDialogsUi)
#include "tst_vault_dialogs_ui.moc"
