/*
 * Exercises the vault screen and its entry editor against servers in the same process: an HTTP
 * peer that records requests and plays prepared answers, and a WebSocket peer for live events.
 * Contents travel sealed with the transport key that is also put in the configuration, so the
 * tests can open what the client sends and seal what it receives. Screen tests fill the global
 * vault lists, set the route's values and then call start(); editor tests hand a vault straight to
 * an EntryEditor. Calls finish asynchronously, so a test first waits for the request to arrive and
 * then for its effect.
 */
#include "app_fixture.h"
#include "http_peer.h"
#include "signed_in_window.h"
#include "ws_peer.h"

#include <app_config.h>
#include <live_channel.h>
#include <memory>
#include <protocol/envelope.h>
#include <QSignalSpy>
#include <QTest>
#include <screens/entry_editor.h>
#include <screens/view_vault_detail.h>
#include <shell/app_routes.h>
#include <storage.h>

using namespace tessaly;
using namespace tessaly::test;
using tessaly::testing::HttpPeer;
using tessaly::testing::PeerAnswer;
using namespace Qt::StringLiterals;

namespace {

// Decodes the same text that useService puts in the configuration; with two different keys neither
// side could open the other's messages.
protocol::Bytes transportKey() {
    return protocol::decodeTransportKey(unusedTransportKey.toStdString());
}

// Replaces the current configuration as a whole. The live channel test calls it a second time,
// with the WebSocket peer's address, before its view starts.
void useService(const QString& baseUrl) {
    AppConfig config;
    config.serviceBaseUrl = baseUrl;
    config.transportKey = unusedTransportKey;
    AppConfig::setCurrent(config);
}

// A complete entry in the service's form, used both as the answer to an add and as the data of a
// live event. The add failure test shows that one with just an id is refused.
Json entryAnswer(const std::string& id, const std::string& name) {
    return Json{{"id", id},   {"name", name}, {"username", "u"},           {"password", "p"},
                {"url", "w"}, {"notes", "n"}, {"createdAt", 1700000000000}};
}

// Types the five texts into the editor's fields: name, user name, password, URL, notes.
void type(EntryEditor& editor, const QStringList& texts) {
    // The positions are fixed, and texts must hold five items. Data rows and compared lists use
    // this same order, with the password before the URL.
    editor.setName(texts[0]);
    editor.setUsername(texts[1]);
    editor.setPassword(texts[2]);
    editor.setUrl(texts[3]);
    editor.setNotes(texts[4]);
}

// Error answers are sealed just like successes, so the client has to open the body whatever the
// status.
PeerAnswer sealed(int status, const Json& object) {
    return PeerAnswer::json(status, protocol::sealReceivedForm(transportKey(), object));
}

} // namespace

// Each data row gets a new peer from init, so its record of requests starts empty and first() is
// the row's own request.
class TestViewVaultDetail : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void lookUp_data();
    void lookUp();
    void ownershipAndTitle_data();
    void ownershipAndTitle();
    void liveChannelFollowsTheScreen();

    void panels_data();
    void panels();
    void addEntry_data();
    void addEntry();
    void addFailureChangesNothing();
    void saveEntry_data();
    void saveEntry();
    void saveActsOnTheEntrySelectedWhenItStarted();
    void saveAnswerWithoutAFieldChangesNothing();
    void deleteEntry();
    void generatedPasswords();

private:
    // An editor over vault "v1" with entries a and b, talking to m_peer.
    std::shared_ptr<Vault> editorVault();

    std::unique_ptr<AppFixture> m_fixture;
    std::unique_ptr<HttpPeer> m_peer;
};

void TestViewVaultDetail::init() {
    m_fixture = std::make_unique<AppFixture>();
    QVERIFY(m_fixture->start());
    // The ownership test compares a vault's owner with this id, so its rows name "user-1" for an
    // owned vault.
    Storage::userId = u"user-1"_s;
    m_peer = std::make_unique<HttpPeer>();
    QVERIFY(m_peer->start());
    useService(m_peer->baseUrl());
    Storage::sessionToken = u"token-1"_s;
    Storage::vaults.set(makeVaultList({makeVault(u"v1"_s, u"Private"_s)}));
    // The shared vault has the vault id v2 and the share id s2. Keeping them different lets the
    // tests tell which of the two a lookup or a request path uses.
    Storage::vaultShares.set(makeSharedVaultList({makeSharedVault(u"v2"_s, u"s2"_s, u"Team"_s)}));
    // The current route is global, so one left by an earlier row would otherwise be the starting
    // point of this one.
    RouteHelper::reset();
}

// The lists are global and outlive the fixture, so they are emptied here. The peer goes before the
// fixture, the reverse of the order in init.
void TestViewVaultDetail::cleanup() {
    Storage::vaults.set(makeVaultList());
    Storage::vaultShares.set(makeSharedVaultList());
    Storage::userId.reset();
    m_peer.reset();
    m_fixture.reset();
}

// The flag is text, as a route parameter, and an absent one counts as "false". It picks the list:
// own vaults are matched by vault id, shared ones by share id. So "s2" with "true" finds the vault
// whose id is v2, while "v2" with "true" finds nothing.
void TestViewVaultDetail::lookUp_data() {
    QTest::addColumn<QString>("vaultUUID");
    QTest::addColumn<QString>("sharedVault");
    QTest::addColumn<QString>("foundId"); // empty: goes back

    QTest::newRow("own vault by its id") << u"v1"_s << u"false"_s << u"v1"_s;
    QTest::newRow("own vault, flag absent") << u"v1"_s << QString() << u"v1"_s;
    QTest::newRow("shared vault by its share id") << u"s2"_s << u"true"_s << u"v2"_s;
    QTest::newRow("own id in the shared list") << u"v1"_s << u"true"_s << QString();
    QTest::newRow("share id in the own list") << u"s2"_s << u"false"_s << QString();
    QTest::newRow("shared vault by its vault id") << u"v2"_s << u"true"_s << QString();
    QTest::newRow("unknown") << u"nope"_s << u"false"_s << QString();
    QTest::newRow("empty") << QString() << u"false"_s << QString();
}

void TestViewVaultDetail::lookUp() {
    QFETCH(QString, vaultUUID);
    QFETCH(QString, sharedVault);
    QFETCH(QString, foundId);

    // As the vault list enters the vault: the detail route's page is being created.
    RouteHelper::goTo(u"/vaults"_s);
    RouteHelper::goTo(u"/vault"_s, {{u"vaultUUID"_s, vaultUUID}, {u"sharedVault"_s, sharedVault}});
    ViewVaultDetail view;
    view.setVaultUUID(vaultUUID);
    view.setSharedVault(sharedVault);
    // start() does the lookup, so both values have to be set before it.
    view.start();
    if (foundId.isEmpty()) {
        QVERIFY(!view.found());
        QVERIFY(!view.liveChannel());
        // Back to the route before, once the page is in place.
        QCOMPARE(RouteHelper::currentRoute, std::optional(u"/vault"_s));
        // The step back is deferred: straight after start() the route is still the detail page, as
        // checked above, and it changes once the event loop runs, which this macro lets happen.
        QTRY_COMPARE(RouteHelper::currentRoute, std::optional(u"/vaults"_s));
    } else {
        QVERIFY(view.found());
        QCOMPARE(view.vault()->id, foundId);
        // The channel follows the vault's own id, also for a shared vault.
        QCOMPARE(view.liveChannel()->path(), u"vaults/"_s + foundId);
    }
}

void TestViewVaultDetail::ownershipAndTitle_data() {
    QTest::addColumn<QString>("vaultUUID");
    QTest::addColumn<QString>("sharedVault");
    QTest::addColumn<QString>("ownerOfShared");
    QTest::addColumn<bool>("owner");
    QTest::addColumn<QString>("title");

    // The owner given here goes to the shared vault, not to the one opened; an own vault stays
    // owned regardless.
    QTest::newRow("own vault") << u"v1"_s << u"false"_s << u"user-2"_s << true << u"Vault: Private"_s;
    QTest::newRow("shared by someone else")
        << u"s2"_s << u"true"_s << u"user-2"_s << false << u"Shared-Vault: Team"_s;
    // The title follows ownership and not the list: this vault comes from the shared list, but its
    // owner is the signed-in user, so the title reads "Vault: Team" without the shared prefix.
    QTest::newRow("in the shared list but owned")
        << u"s2"_s << u"true"_s << u"user-1"_s << true << u"Vault: Team"_s;
}

void TestViewVaultDetail::ownershipAndTitle() {
    QFETCH(QString, vaultUUID);
    QFETCH(QString, sharedVault);
    QFETCH(QString, ownerOfShared);
    QFETCH(bool, owner);
    QFETCH(QString, title);

    // Changes the record from init in place, before the view opens and works out who the owner is.
    Storage::vaultShares()->at(0)->ownerId = ownerOfShared;
    ViewVaultDetail view;
    view.setVaultUUID(vaultUUID);
    view.setSharedVault(sharedVault);
    view.start();
    QCOMPARE(view.isVaultOwner(), owner);
    QCOMPARE(view.title(), title);

    QSignalSpy titles(&view, &ViewVaultDetail::titleChanged);
    view.vault()->name.set(u"Renamed"_s);
    QCOMPARE(titles.size(), 1);
    // endsWith fits both forms: "Shared-Vault: Renamed" also ends in "Vault: Renamed", so one
    // check serves owned and shared rows.
    QVERIFY(view.title().endsWith(u"Vault: Renamed"_s));
}

// The screen's channel opens at start, applies events to the record in the global list, and
// closes for good with the screen.
void TestViewVaultDetail::liveChannelFollowsTheScreen() {
    // Declared before the view, so the peer is still there to see the connection close.
    WsPeer peer;
    QVERIFY(peer.listen());
    useService(peer.baseUrl());
    auto view = std::make_unique<ViewVaultDetail>();
    view->setVaultUUID(u"s2"_s);
    view->setSharedVault(u"true"_s);
    view->start();
    QTRY_COMPARE(peer.openConnectionCount(), 1);
    // The screen was opened by share id s2, yet the channel asks for the vault's own id v2.
    QCOMPARE(peer.handshakes().first().target, QByteArray("/vaults/v2"));

    const Json event{{"event", "ENTRY-ADD"}, {"data", entryAnswer("e1", "Mail")}};
    // A live message is an outer object whose "encrypted" member holds the sealed event; the
    // event's name and data are visible only after opening it.
    peer.sendText(QString::fromStdString(
        Json{{"encrypted", protocol::sealReceivedForm(transportKey(), event)}}.dump()));
    const SharedVaultPtr record = Storage::vaultShares()->at(0);
    QTRY_COMPARE(record->entries()->size(), std::size_t(1));
    // Not retried: by the time the record has the new entry, the view's list must show it too.
    QCOMPARE(view->entries()->count(), 1);

    view.reset();
    QTRY_COMPARE(peer.openConnectionCount(), 0);
    // Gives a reconnect time to show itself. A channel that tried again after the screen closed
    // would add a second handshake to the count below.
    QTest::qWait(300);
    QCOMPARE(peer.handshakes().size(), 1);
}

std::shared_ptr<Vault> TestViewVaultDetail::editorVault() {
    auto vault = makeVault(u"v1"_s, u"Private"_s);
    // makeEntry takes the password last, after URL and notes, unlike type(), which has it third.
    // Entry b has neither URL nor notes.
    vault->entries.set(
        makeEntryList({makeEntry(u"a"_s, u"Mail"_s, u"ann"_s, u"https://a"_s, u"note a"_s, u"pw-a"_s),
                       makeEntry(u"b"_s, u"Bank"_s, u"bob"_s, {}, {}, u"pw-b"_s)}));
    // The vault is not put in the global list. An editor test passes it to setVault and then looks
    // at this same object for the effect; panels() stores it itself because it goes through the
    // view.
    return vault;
}

// A step is a verb, followed for "show" and "copy" by the row it acts on: "show 1" taps the second
// entry, Bank. The other columns give the state after the last step.
void TestViewVaultDetail::panels_data() {
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<bool>("add");
    QTest::addColumn<bool>("edit");
    QTest::addColumn<QString>("name");

    QTest::newRow("add button") << QStringList{u"add"_s} << true << false << QString();
    QTest::newRow("row tapped") << QStringList{u"show 1"_s} << false << true << u"Bank"_s;
    QTest::newRow("row tapped while adding")
        << QStringList{u"add"_s, u"show 0"_s} << false << true << u"Mail"_s;
    // Copying swaps the panels: the edit panel of row 0 closes and the add panel opens with the
    // texts of row 1, so the name is Bank and not Mail.
    QTest::newRow("copy button while editing")
        << QStringList{u"show 0"_s, u"copy 1"_s} << true << false << u"Bank"_s;
    QTest::newRow("cancel") << QStringList{u"copy 0"_s, u"cancel"_s} << false << false << QString();
    QTest::newRow("close") << QStringList{u"show 0"_s, u"close"_s} << false << false << QString();
    // Esc on the add panel only hides it; a closed panel leaves no text behind all the same.
    QTest::newRow("escape on the add panel")
        << QStringList{u"copy 0"_s, u"escape"_s} << false << false << QString();
}

void TestViewVaultDetail::panels() {
    QFETCH(QStringList, steps);
    QFETCH(bool, add);
    QFETCH(bool, edit);
    QFETCH(QString, name);

    auto vault = editorVault();
    // Takes the place of the v1 from init, so that start() finds the vault with the two entries
    // under that id.
    Storage::vaults.set(makeVaultList({vault}));
    ViewVaultDetail view;
    view.setVaultUUID(u"v1"_s);
    view.start();
    EntryEditor& editor = *view.editor();
    // Turned on before the steps, so that the check at the end shows an opening has hidden the
    // password again and not that it was hidden from the start.
    editor.setPasswordVisible(true);
    for (const QString& step : steps) {
        // A verb without a row gives a single part, so parts[1] is read just for "show" and
        // "copy".
        const QStringList parts = step.split(u' ');
        if (parts[0] == u"add") {
            view.openAddForm();
        } else if (parts[0] == u"show") {
            view.showEntry(parts[1].toInt());
        } else if (parts[0] == u"copy") {
            view.copyToNew(parts[1].toInt());
        } else if (parts[0] == u"cancel") {
            // Cancel clears the texts and then hides the panel; escape does the second half alone.
            // Both have to end with empty fields.
            editor.clearControllers();
            editor.toggleAddEntryForm(false);
        } else if (parts[0] == u"close") {
            editor.closeEditForm();
        } else if (parts[0] == u"escape") {
            editor.toggleAddEntryForm(false);
        }
    }
    QCOMPARE(editor.addFormVisible(), add);
    QCOMPARE(editor.editFormVisible(), edit);
    QCOMPARE(editor.name(), name);
    // With a panel open the fields rightly hold texts, so the check for leftovers applies when
    // both are closed. The name was compared above, which leaves four.
    if (!add && !edit) {
        QCOMPARE((QStringList{editor.username(), editor.password(), editor.url(), editor.notes()}),
                 QStringList(4, QString()));
    }
    // Every panel opening starts with the password hidden.
    QVERIFY(!editor.passwordVisible());
}

// An empty URL or note is sent as the marker, while an empty password goes as an empty text. A
// missing name or user name stops the call before anything is sent.
void TestViewVaultDetail::addEntry_data() {
    QTest::addColumn<QStringList>("typed"); // name, username, password, url, notes
    QTest::addColumn<QByteArray>("body");   // empty: nothing is sent

    QTest::newRow("all fields")
        << QStringList{u"Shop"_s, u"cy"_s, u"pw"_s, u"https://s"_s, u"n"_s}
        << QByteArray(R"({"name":"Shop","username":"cy","password":"pw","url":"https://s","notes":"n"})");
    QTest::newRow("empty url and notes go as the marker; empty password as it is")
        << QStringList{u"Shop"_s, u"cy"_s, QString(), QString(), QString()}
        << QByteArray(R"({"name":"Shop","username":"cy","password":"","url":"%remove%","notes":"%remove%"})");
    // A single blank is not empty: it is sent as it is, neither trimmed nor turned into the
    // marker.
    QTest::newRow("blanks as typed")
        << QStringList{u" Shop "_s, u" cy"_s, u" "_s, u" "_s, u" "_s}
        << QByteArray(R"({"name":" Shop ","username":" cy","password":" ","url":" ","notes":" "})");
    QTest::newRow("no name") << QStringList{QString(), u"cy"_s, u"pw"_s, QString(), QString()}
                             << QByteArray();
    QTest::newRow("no user name") << QStringList{u"Shop"_s, QString(), u"pw"_s, QString(), QString()}
                                  << QByteArray();
}

void TestViewVaultDetail::addEntry() {
    QFETCH(QStringList, typed);
    QFETCH(QByteArray, body);

    auto vault = editorVault();
    EntryEditor editor;
    editor.setVault(vault);
    editor.toggleAddEntryForm(true);
    type(editor, typed);
    m_peer->setAnswer(sealed(201, entryAnswer("c", "Shop")));

    editor._addEntry();
    if (body.isEmpty()) {
        // A request that should not have been sent needs time to arrive before its absence means
        // anything.
        QTest::qWait(100);
        QVERIFY(m_peer->requests().isEmpty());
        QVERIFY(editor.addFormVisible());
        QCOMPARE(editor.name(), typed[0]);
        return;
    }
    QVERIFY(m_peer->waitForRequests(1));
    const auto& request = m_peer->requests().first();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.target, QByteArray("/vaults/v1/add"));
    // Compared as parsed values, so spacing does not matter. A body that could not be opened gives
    // an empty optional, which fails the comparison too.
    QCOMPARE(testing::openFormBody(request.body, transportKey()),
             std::optional(Json::parse(body.constData())));
    // Two entries from editorVault() and the one read from the answer, which goes to the end of
    // the list.
    QTRY_COMPARE(vault->entries()->size(), std::size_t(3));
    QCOMPARE(vault->entries()->back()->id, u"c"_s);
    // Not retried: the panel must already be closed and cleared when the list has grown.
    QVERIFY(!editor.addFormVisible());
    QCOMPARE(editor.name(), QString());
}

void TestViewVaultDetail::addFailureChangesNothing() {
    auto vault = editorVault();
    const VaultEntryList before = vault->entries();
    EntryEditor editor;
    editor.setVault(vault);
    editor.toggleAddEntryForm(true);
    editor.setName(u"Shop"_s);
    editor.setUsername(u"cy"_s);
    // A refusal, a connection dropped without an answer and an unusable success, one after another
    // on the same editor. Each must leave the panel open and the texts in place, as the next pass
    // sends them again.
    for (const PeerAnswer& answer :
         {sealed(400, Json{{"message", "no"}, {"target", "name"}}), PeerAnswer::closeWithoutAnswer(0),
          // A success that does not carry an entry.
          sealed(201, Json{{"id", "c"}})}) {
        m_peer->setAnswer(answer);
        // The peer keeps its record across passes, so each waits for one more than it has: 1, 2,
        // then 3.
        const qsizetype sent = m_peer->requests().size();
        // Registered for the unusable success alone, since Qt Test fails a test whose expected
        // message never comes.
        if (answer.kind == PeerAnswer::Kind::Respond && answer.status == 201) {
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"^The added entry cannot be read"_s));
        }
        editor._addEntry();
        QVERIFY(m_peer->waitForRequests(sent + 1));
        // Waits until the answer has been dealt with. Without this the checks below could pass
        // simply because nothing had happened yet.
        QTRY_COMPARE(editor.pendingCalls(), 0);
        QCOMPARE(vault->entries(), before);
        QVERIFY(editor.addFormVisible());
        QCOMPARE(editor.name(), u"Shop"_s);
    }
}

// A save sends differences: an empty text stands for "unchanged" and the marker for "cleared". So
// emptying the note sends "%remove%", while leaving it alone sends an empty text.
void TestViewVaultDetail::saveEntry_data() {
    QTest::addColumn<QStringList>("typed"); // over entry a: Mail, ann, pw-a, https://a, note a
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QStringList>("after"); // the entry's values after the answer

    QTest::newRow("nothing changed sends five empty texts")
        << QStringList{u"Mail"_s, u"ann"_s, u"pw-a"_s, u"https://a"_s, u"note a"_s}
        << QByteArray(R"({"name":"","username":"","password":"","url":"","notes":""})")
        << QByteArray(
               R"({"id":"a","name":"Mail","username":"ann","password":"pw-a","url":"https://a","notes":"note a"})")
        << QStringList{u"Mail"_s, u"ann"_s, u"pw-a"_s, u"https://a"_s, u"note a"_s};
    // The answer has a null URL and no notes member at all; both must be read as empty.
    QTest::newRow("emptied url and notes go as the marker; the answer has none")
        << QStringList{u"Mail"_s, u"ann"_s, u"pw-a"_s, QString(), QString()}
        << QByteArray(R"({"name":"","username":"","password":"","url":"%remove%","notes":"%remove%"})")
        << QByteArray(R"({"id":"a","name":"Mail","username":"ann","password":"pw-a","url":null})")
        << QStringList{u"Mail"_s, u"ann"_s, u"pw-a"_s, QString(), QString()};
    // An empty text already means "unchanged", so a password cannot be cleared this way: the entry
    // keeps pw-a, as the answer repeats it.
    QTest::newRow("an emptied password means unchanged")
        << QStringList{u"Mail2"_s, u"ann"_s, QString(), u"https://a"_s, u"note a"_s}
        << QByteArray(R"({"name":"Mail2","username":"","password":"","url":"","notes":""})")
        << QByteArray(
               R"({"id":"a","name":"Mail2","username":"ann","password":"pw-a","url":"https://a","notes":"note a"})")
        << QStringList{u"Mail2"_s, u"ann"_s, u"pw-a"_s, u"https://a"_s, u"note a"_s};
}

void TestViewVaultDetail::saveEntry() {
    QFETCH(QStringList, typed);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, answer);
    QFETCH(QStringList, after);

    auto vault = editorVault();
    // The list and the entry are held from before the save, to show below that the entry was
    // updated and not swapped for a new one.
    const VaultEntryList list = vault->entries();
    const VaultEntryPtr a = list->at(0);
    EntryEditor editor;
    editor.setVault(vault);
    editor.showEntry(a);
    type(editor, typed);
    m_peer->setAnswer(sealed(200, Json::parse(answer.constData())));

    editor._saveEntry();
    QVERIFY(m_peer->waitForRequests(1));
    const auto& request = m_peer->requests().first();
    QCOMPARE(request.method, QByteArray("PATCH"));
    QCOMPARE(request.target, QByteArray("/vaults/v1/a"));
    QCOMPARE(testing::openFormBody(request.body, transportKey()),
             std::optional(Json::parse(body.constData())));
    // The panel closes when the answer has been applied, so this wait also covers the entry's
    // values compared next.
    QTRY_VERIFY(!editor.editFormVisible());
    QCOMPARE((QStringList{a->name(), a->username(), a->password(), a->url(), a->notes()}), after);
    QCOMPARE(vault->entries(), list); // changed in place
    // The panel closed with the save, and its texts went with it.
    QCOMPARE((QStringList{editor.name(), editor.username(), editor.password(), editor.url(), editor.notes()}),
             QStringList(5, QString()));
}

void TestViewVaultDetail::saveActsOnTheEntrySelectedWhenItStarted() {
    auto vault = editorVault();
    const VaultEntryPtr a = vault->entries()->at(0);
    const VaultEntryPtr b = vault->entries()->at(1);
    EntryEditor editor;
    editor.setVault(vault);
    editor.showEntry(a);
    editor.setName(u"Mail2"_s);
    // The answer carries no id, so the client cannot learn from it which entry to update; it has
    // to remember the one it started with.
    m_peer->setHandler([](const testing::RecordedRequest&) {
        return sealed(200, Json{{"name", "Mail2"}, {"username", "ann"}, {"password", "pw-a"}});
    });
    editor._saveEntry();
    editor.showEntry(b); // the selection moves while the request is on its way
    QVERIFY(m_peer->waitForRequests(1));
    QCOMPARE(m_peer->requests().first().target, QByteArray("/vaults/v1/a"));
    // The finished save closes the panel even though it now shows b. Entry a gets the new name, b
    // keeps its own, and the selection stays on b.
    QTRY_VERIFY(!editor.editFormVisible());
    QCOMPARE(a->name(), u"Mail2"_s);
    QCOMPARE(b->name(), u"Bank"_s);
    QCOMPARE(editor.selectedEntryId(), u"b"_s);
}

// The answer is read whole before the entry changes: one that lacks a field leaves it as it was.
void TestViewVaultDetail::saveAnswerWithoutAFieldChangesNothing() {
    auto vault = editorVault();
    const VaultEntryPtr a = vault->entries()->at(0);
    EntryEditor editor;
    editor.setVault(vault);
    editor.showEntry(a);
    editor.setName(u"Mail2"_s);
    // The missing field is the password. Notes are absent too, but saveEntry() shows that an
    // answer may leave those out. The name is there, and must not be applied on its own.
    m_peer->setAnswer(sealed(200, Json{{"name", "Mail2"}, {"username", "ann"}, {"url", "https://a"}}));
    // Has to be registered before the save starts, as the warning comes while the answer is being
    // handled.
    QTest::ignoreMessage(QtWarningMsg, "The entry's save answer could not be read");
    editor._saveEntry();
    QVERIFY(m_peer->waitForRequests(1));
    QTRY_COMPARE(editor.pendingCalls(), 0);
    QCOMPARE(a->name(), u"Mail"_s);
    QCOMPARE(a->password(), u"pw-a"_s);
    QVERIFY(editor.editFormVisible());
}

void TestViewVaultDetail::deleteEntry() {
    auto vault = editorVault();
    const VaultEntryPtr a = vault->entries()->at(0);
    EntryEditor editor;
    editor.setVault(vault);
    editor.showEntry(a);

    // The first try fails, and the entry must remain both in the vault and in the open panel.
    m_peer->setAnswer(sealed(500, Json{{"message", "later"}}));
    editor._deleteEntry();
    QVERIFY(m_peer->waitForRequests(1));
    QTRY_COMPARE(editor.pendingCalls(), 0);
    QCOMPARE(vault->entries()->size(), std::size_t(2));
    QVERIFY(editor.editFormVisible());

    m_peer->setAnswer(sealed(200, Json{{"message", "deleted"}}));
    // Entry a is still selected after the failure, so trying again needs no new selection.
    editor._deleteEntry();
    QVERIFY(m_peer->waitForRequests(2));
    // The failed try is still on record at position 0, so the second request is read from position
    // 1.
    QCOMPARE(m_peer->requests().at(1).method, QByteArray("DELETE"));
    QCOMPARE(m_peer->requests().at(1).target, QByteArray("/vaults/v1/a"));
    QTRY_COMPARE(vault->entries()->size(), std::size_t(1));
    QCOMPARE(vault->entries()->at(0)->id, u"b"_s);
    QVERIFY(!editor.editFormVisible());
    QCOMPARE(editor.name(), QString());
}

void TestViewVaultDetail::generatedPasswords() {
    const QString first = EntryEditor::randomPassword(EntryEditor::generatedPasswordLength);
    const QString second = EntryEditor::randomPassword(EntryEditor::generatedPasswordLength);
    // Written out rather than taken from the constant, so a change of the generated length has to
    // be made here as well.
    QCOMPARE(first.size(), 20);
    QVERIFY(first != second);
    // Over many draws every class of character turns up, and nothing outside them.
    const QString many = EntryEditor::randomPassword(4000);
    bool lower = false, upper = false, digit = false, symbol = false;
    for (const QChar c : many) {
        // Leaves the codes 33 to 126, from "!" to "~": printable ASCII without the space.
        QVERIFY(c.unicode() > 32 && c.unicode() < 127);
        lower |= c.isLower();
        upper |= c.isUpper();
        digit |= c.isDigit();
        symbol |= !c.isLetterOrNumber();
    }
    QVERIFY(lower && upper && digit && symbol);
}

QTEST_MAIN(TestViewVaultDetail)
#include "tst_view_vault_detail.moc"
