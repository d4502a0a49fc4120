/*
 * Exercises the controllers behind the vault dialogs without any QML: a test programs the peer's
 * answer for a path, sets the dialog's fields, calls its action and waits for busy or loading to
 * end. It then compares the requests the peer recorded, the dialog's messages and the records in
 * `Storage`. Most cases come as data rows in which an empty body or path means that no request may
 * go out. The share dialog's countdown is moved by `ManualTicker` instead of a real timer, so no
 * test waits for seconds to pass. `init` signs a user in with one own vault, "v-1", and the end of
 * `m_env` clears it all again.
 */
#include "signed_in_with_peer.h"

#include <api.h>
#include <dialogs/create_vault_dialog.h>
#include <dialogs/join_vault_dialog.h>
#include <dialogs/vault_info_dialog.h>
#include <dialogs/vault_settings_dialog.h>
#include <dialogs/vault_share_settings_dialog.h>
#include <memory>
#include <QClipboard>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>
#include <records.h>
#include <screens/view_vault_detail.h>
#include <shell/app_routes.h>
#include <storage.h>

using namespace tessaly;
using namespace tessaly::test;
using namespace Qt::StringLiterals;

// Lets a peer's answer be a column of a data table, which stores its values as `QVariant`. It has
// to stand at global scope and before the first `addColumn<Answer>`.
Q_DECLARE_METATYPE(tessaly::testing::PeerAnswer)

namespace {

// Both texts are what a dialog shows and also steer the tests: several compare a row's message
// with `unreadable` to decide which log line to expect.
const QString cannotConnect = u"Can't connect to API"_s;
const QString unreadable = u"The service's answer could not be read."_s;
// bcrypt of anything; only whether it is empty matters here.
const QString someHash = u"$2b$10$abcdefghijklmnopqrstuu5Jq3p1Yc1Qk1nB7p0Tz9vJ1G8oXq1m"_s;

using Answer = testing::PeerAnswer;

// Without the QML root no page is registered for a route; going there says so.
void expectNoPageFor(const QString& route) {
    // The line is expected just when it will be logged, since an expected message that never comes
    // fails the test.
    if (!RouteHelper::find(route)) {
        QTest::ignoreMessage(QtWarningMsg, qPrintable(u"No page for route "_s + route));
    }
}

// What a service that cannot be reached looks like to the client: no envelope.
Answer unreachable() {
    return Answer::raw(502, "text/html", "<html>Bad gateway</html>");
}

// The icon is fixed whatever the request asked for, so a test can tell that the new record takes
// its icon from the answer and not from the dialog's selection.
Json createdVault(const std::string& id, const std::string& name) {
    Json vault = vaultJson(id, name);
    vault["icon"] = "star_border";
    return vault;
}

// Ticks when the test says so, and tells how often it was started and stopped.
class ManualTicker : public CountdownTicker {
public:
    // Kept outside the ticker, because the dialog takes ownership of the ticker while the test
    // still has to read the counts and call `tick`.
    struct Record {
        int starts = 0;
        int stops = 0;
        bool running = false;
        std::function<void()> tick;
    };
    explicit ManualTicker(std::shared_ptr<Record> record) : m_record(std::move(record)) {}
    // A further start counts again and replaces the callback, so a dialog that restarted its
    // running ticker would show up in `starts`.
    void start(std::function<void()> tick) override {
        ++m_record->starts;
        m_record->running = true;
        m_record->tick = std::move(tick);
    }
    // The callback stays in place, so calling `tick` after a stop would still reach the dialog;
    // the countdown test therefore checks `running` before it ticks.
    void stop() override {
        ++m_record->stops;
        m_record->running = false;
    }

private:
    std::shared_ptr<Record> m_record;
};

} // namespace

// The vault dialogs' controllers against an in-test peer: what each sends, and what each
// answer (refusals, unreachable service, malformed success) does to the dialog and the records.
class TestVaultDialogControllers : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() {
        m_env = std::make_unique<SignedInWithPeer>();
        QVERIFY(m_env->start());
        // Points into `m_env` and is valid until `cleanup` destroys it.
        m_peer = &m_env->peer;
        // Sharing and deletion work on this record, and the tests count from this list of one: a
        // created vault makes it two.
        Storage::vaults.set(makeVaultList({makeVault(u"v-1"_s, u"Home"_s)}));
    }
    void cleanup() { m_env.reset(); }

    void create_data();
    void create();
    void createIgnoresASecondPress();
    void closedDialogIsNotTouched();

    void joinCodeCheck_data();
    void joinCodeCheck();
    void join_data();
    void join();
    void joinedListIsFetchedAgain();

    void settingsOpen_data();
    void settingsOpen();
    void save_data();
    void save();
    void saveRenamesTheDetailScreen();
    void deleteAsksFirst();
    void deleteLeavesForTheList_data();
    void deleteLeavesForTheList();

    void info_data();
    void info();

    void countdown_data();
    void countdown();
    void regenerationRestartsTheCountdown();
    void closingStopsTheCountdown();
    void shareAnswers_data();
    void shareAnswers();
    void contentWidth_data();
    void contentWidth();

private:
    // The request's opened body, for the one request the peer got on `path`.
    std::optional<Json> bodyOf(const QByteArray& methodAndPath) {
        // Takes the first request whose method and target match, such as "POST /vaults/create".
        // With no match the result is empty, which fails a comparison with an expected body
        // instead of crashing.
        for (const auto& request : m_peer->peer().requests()) {
            if (request.method + ' ' + request.target == methodAndPath) {
                return SealedPeer::openBody(request);
            }
        }
        return std::nullopt;
    }
    // Counts the requests on every path, so a stray one to another address is noticed too.
    int sent() const { return int(m_peer->paths().size()); }

    // The ticker goes in before `open`, because opening asks for the sharing state and its answer
    // may start the countdown. The caller keeps `ticks` to drive and inspect that ticker.
    std::unique_ptr<VaultShareSettingsDialog> shareDialog(const VaultPtr& vault,
                                                          std::shared_ptr<ManualTicker::Record> ticks) {
        auto dialog = std::make_unique<VaultShareSettingsDialog>();
        dialog->setTicker(std::make_unique<ManualTicker>(ticks));
        dialog->open(vault);
        return dialog;
    }
    // The fixture's clock, which expiry times are built from, so the tests do not depend on the
    // time of day.
    qint64 now() const { return m_env->app.clock.now(); }
    // `expireIn` is in milliseconds from now and may be negative for a password already expired.
    // Without it the state has no "code" field at all, which the dialog treats differently
    // depending on "share".
    Json shareState(bool share, std::optional<qint64> expireIn, const std::string& value = "K7P2-Q9") const {
        Json state{{"share", share}};
        if (expireIn) {
            state["code"] = Json{{"value", value}, {"expire", now() + *expireIn}};
        }
        return state;
    }

    std::unique_ptr<SignedInWithPeer> m_env;
    SealedPeer* m_peer = nullptr;
};

void TestVaultDialogControllers::create_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("password");
    // An index into the icon set: 0 is sent as "lock_outline", 7 as "star_border" and 9 as
    // "vpn_key"; -1 means that none is chosen.
    QTest::addColumn<int>("icon");
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<QByteArray>("body"); // empty: nothing is sent
    QTest::addColumn<bool>("added");
    QTest::addColumn<QString>("message");

    const Answer created = SealedPeer::sealed(201, createdVault("v-2", "Work"));
    // Blanks are cut at both ends and kept inside: "  Work " becomes "Work" and " pw 1 " becomes
    // "pw 1".
    QTest::newRow("trimmed name and password")
        << u"  Work "_s << u" pw 1 "_s << 7 << created
        << QByteArray(R"({"name":"Work","icon":"star_border","password":"pw 1"})") << true << QString();
    // Trimming leaves nothing of the three blanks, so the password goes out empty, as if none had
    // been typed. The name has no such fallback: blank, it stops the request.
    QTest::newRow("a password of blanks is none")
        << u"Work"_s << u"   "_s << 9 << created
        << QByteArray(R"({"name":"Work","icon":"vpn_key","password":""})") << true << QString();
    QTest::newRow("a name of blanks sends nothing")
        << u"   "_s << u"pw"_s << 0 << created << QByteArray() << false << QString();
    QTest::newRow("no icon sends nothing")
        << u"Work"_s << u"pw"_s << -1 << created << QByteArray() << false << QString();
    QTest::newRow("a refusal shows its message")
        << u"Work"_s << QString() << 0 << SealedPeer::sealed(403, Json{{"message", "No more vaults"}})
        << QByteArray(R"({"name":"Work","icon":"lock_outline","password":""})") << false
        << u"No more vaults"_s;
    QTest::newRow("unreachable") << u"Work"_s << QString() << 0 << unreachable()
                                 << QByteArray(R"({"name":"Work","icon":"lock_outline","password":""})")
                                 << false << cannotConnect;
    // The status says success but the vault cannot be built from two fields, so nothing is added
    // and the dialog stays open with a message.
    QTest::newRow("an answer without the vault's fields")
        << u"Work"_s << QString() << 0 << SealedPeer::sealed(201, Json{{"id", "v-2"}, {"name", "Work"}})
        << QByteArray(R"({"name":"Work","icon":"lock_outline","password":""})") << false << unreadable;
}

void TestVaultDialogControllers::create() {
    QFETCH(QString, name);
    QFETCH(QString, password);
    QFETCH(int, icon);
    QFETCH(Answer, answer);
    QFETCH(QByteArray, body);
    QFETCH(bool, added);
    QFETCH(QString, message);
    m_peer->on("/vaults/create", [answer](const testing::RecordedRequest&) { return answer; });
    // Kept to show later that a failure leaves the very same list in place and that a success
    // keeps the old record as the first entry.
    const VaultList before = Storage::vaults();

    CreateVaultDialog dialog;
    QSignalSpy closed(&dialog, &CreateVaultDialog::closeRequested);
    dialog.setName(name);
    dialog.setPassword(password);
    dialog.setSelectedIcon(icon);
    // Which lines are logged depends on the outcome. Any request logs the creation, a refusal or
    // an unreachable service adds an error line, and an unreadable success adds a warning instead.
    // With nothing sent, none of them may be expected.
    if (!body.isEmpty()) {
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(u"^Vault erstellt: "_s));
        if (!added && message != unreadable) {
            QTest::ignoreMessage(QtDebugMsg, QRegularExpression(u"^Error: \\[APIResponse\\] Code: "_s));
        }
        if (message == unreadable) {
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"^The created vault could not be read"_s));
        }
    }
    dialog.create();
    if (body.isEmpty()) {
        QVERIFY(!dialog.busy());
        // Gives a wrongly sent request time to arrive; counting at once could miss it.
        QTest::qWait(50);
        QCOMPARE(sent(), 0);
        return;
    }
    QVERIFY(dialog.busy());
    QTRY_VERIFY(!dialog.busy());
    // Compared as parsed JSON, so the order of the keys and the spacing do not matter.
    QCOMPARE(bodyOf("POST /vaults/create"), std::optional(Json::parse(body.constData())));
    QCOMPARE(closed.count(), added ? 1 : 0);
    QCOMPARE(dialog.message(), message);
    if (added) {
        QCOMPARE(Storage::vaults()->size(), std::size_t(2));
        // The record that was there before is the same one afterwards, so others holding on to it
        // keep seeing its changes.
        QCOMPARE(Storage::vaults()->at(0), before->at(0));
        QCOMPARE(Storage::vaults()->back()->id, u"v-2"_s); // listed last
        QCOMPARE(Storage::vaults()->back()->icon, VaultIcon::StarBorder);
    } else {
        QCOMPARE(Storage::vaults(), before);
        QCOMPARE(dialog.name(), name); // the input stays for another try
    }
}

void TestVaultDialogControllers::createIgnoresASecondPress() {
    m_peer->on("/vaults/create", 201, createdVault("v-2", "Work"));
    CreateVaultDialog dialog;
    dialog.setName(u"Work"_s);
    dialog.setSelectedIcon(1);
    // Expected once, while the action is called twice: the second press is dropped before it gets
    // as far as logging or sending.
    QTest::ignoreMessage(QtDebugMsg, "Vault erstellt: Work mit Icon lock_open");
    dialog.create();
    dialog.create();
    QTRY_VERIFY(!dialog.busy());
    QTest::qWait(50);
    QCOMPARE(sent(), 1);
    QCOMPARE(Storage::vaults()->size(), std::size_t(2));
}

// Closed while its request is on the way: the answer changes nothing.
void TestVaultDialogControllers::closedDialogIsNotTouched() {
    m_peer->on("/vaults/create", 201, createdVault("v-2", "Work"));
    m_peer->on("/vaults/v-1", 200, Json{{"name", "Renamed"}, {"password", nullptr}, {"icon", "vpn_key"}});
    const VaultPtr vault = Storage::vaults()->at(0);

    CreateVaultDialog create;
    create.setName(u"Work"_s);
    create.setSelectedIcon(1);
    QSignalSpy created(&create, &CreateVaultDialog::closeRequested);
    QTest::ignoreMessage(QtDebugMsg, "Vault erstellt: Work mit Icon lock_open");
    create.create();
    // Called before the event loop has run, so the answer cannot have been handled yet.
    create.dialogClosed();

    VaultSettingsDialog settings;
    settings.open(vault);
    QSignalSpy saved(&settings, &VaultSettingsDialog::closeRequested);
    settings.setName(u"Renamed"_s);
    settings.save();
    settings.dialogClosed();

    // Both requests did reach the peer, so it is the answers that are ignored and not the sending
    // that was prevented. The pause after it gives those answers time to come back.
    QVERIFY(m_peer->peer().waitForRequests(2));
    QTest::qWait(100);
    QCOMPARE(created.count(), 0);
    QCOMPARE(saved.count(), 0);
    QCOMPARE(Storage::vaults()->size(), std::size_t(1));
    // The save was answered with "Renamed", yet the record keeps its name because its dialog had
    // closed.
    QCOMPARE(vault->name(), u"Home"_s);
}

void TestVaultDialogControllers::joinCodeCheck_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<QByteArray>("path"); // empty: nothing is sent
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<bool>("verified");
    QTest::addColumn<bool>("ownPasswordRequired");
    QTest::addColumn<int>("icon");
    QTest::addColumn<QString>("codeError");
    QTest::addColumn<QString>("message");

    const Answer known =
        SealedPeer::sealed(200, Json{{"own_password_required", true}, {"icon", "star_border"}});
    QTest::newRow("known code") << u"v-9"_s << QByteArray("/vaults/v-9/join") << known << true << true << 7
                                << QString() << QString();
    // The code is sent with its blanks, unlike a vault's name, and is escaped into a single path
    // segment: a blank becomes %20, "/" becomes %2F and "?" becomes %3F. Unescaped, the slash
    // would split the path and the question mark would start a query.
    QTest::newRow("typed as it is, one segment") << u" a/b?c "_s << QByteArray("/vaults/%20a%2Fb%3Fc%20/join")
                                                 << known << true << true << 7 << QString() << QString();
    // An icon name the app does not know is no error: the code counts as verified and the
    // selection becomes `Help`.
    QTest::newRow("no password asked, an icon outside the set")
        << u"v-9"_s << QByteArray("/vaults/v-9/join")
        << SealedPeer::sealed(200, Json{{"own_password_required", false}, {"icon", "rocket"}}) << true
        << false << int(VaultIcon::Help) << QString() << QString();
    QTest::newRow("empty code") << QString() << QByteArray() << known << false << false << -1
                                << u"Please enter a join code."_s << QString();
    // The "target" in a refusal picks the place for its message; "joinCode" puts it at the code
    // field and leaves the general message empty.
    QTest::newRow("unknown code") << u"v-0"_s << QByteArray("/vaults/v-0/join")
                                  << SealedPeer::sealed(
                                         404, Json{{"message", "No vault is shared under this code."},
                                                   {"target", "joinCode"}})
                                  << false << false << -1 << u"No vault is shared under this code."_s
                                  << QString();
    QTest::newRow("unreachable") << u"v-9"_s << QByteArray("/vaults/v-9/join") << unreachable() << false
                                 << false << -1 << cannotConnect << QString();
    // Without "own_password_required" the dialog could not know which fields to ask for, so the
    // code stays unverified although the service answered 200.
    QTest::newRow("an answer without the flag") << u"v-9"_s << QByteArray("/vaults/v-9/join")
                                                << SealedPeer::sealed(200, Json{{"icon", "star_border"}})
                                                << false << false << -1 << QString() << unreadable;
}

void TestVaultDialogControllers::joinCodeCheck() {
    QFETCH(QString, code);
    QFETCH(QByteArray, path);
    QFETCH(Answer, answer);
    QFETCH(bool, verified);
    QFETCH(bool, ownPasswordRequired);
    QFETCH(int, icon);
    QFETCH(QString, codeError);
    QFETCH(QString, message);
    if (!path.isEmpty()) {
        m_peer->on(path, [answer](const testing::RecordedRequest&) { return answer; });
    }
    if (message == unreadable) {
        QTest::ignoreMessage(QtWarningMsg, "The join code check's answer could not be read");
    }

    JoinVaultDialog dialog;
    dialog.setCode(code);
    dialog._joinVault();
    // Busy starts within the call when a request goes out; an empty code is refused on the spot
    // and leaves the dialog idle.
    QCOMPARE(dialog.busy(), !path.isEmpty());
    QTRY_VERIFY(!dialog.busy());
    QCOMPARE(m_peer->paths(), path.isEmpty() ? QList<QByteArray>{} : QList<QByteArray>{"GET " + path});
    QCOMPARE(dialog.codeVerified(), verified);
    QCOMPARE(dialog.ownPasswordRequired(), ownPasswordRequired);
    QCOMPARE(dialog.selectedIcon(), icon);
    QCOMPARE(dialog.codeError(), codeError);
    QCOMPARE(dialog.message(), message);
    // Verified, the code is locked.
    dialog.setCode(u"other"_s);
    QCOMPARE(dialog.code(), verified ? code : u"other"_s);
}

void TestVaultDialogControllers::join_data() {
    QTest::addColumn<bool>("ownPasswordRequired");
    QTest::addColumn<int>("icon"); // chosen after the check; -1 keeps the service's
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("closes");
    QTest::addColumn<QStringList>("errors"); // code, single-use password, own password
    QTest::addColumn<QString>("message");

    // Builds a refusal aimed at one field. The rows using it differ in the target, which decides
    // where the text appears.
    const auto refusal = [](const char* target, const char* text) {
        return SealedPeer::sealed(400, Json{{"message", text}, {"target", target}});
    };
    // Both passwords go out exactly as typed, blanks included, and "vault_password_hash" carries
    // the plain text of the field. Index 3 is sent as "work_outline" and overrides the icon the
    // check had suggested.
    QTest::newRow("joined")
        << true << 3 << SealedPeer::sealed(201, Json::object())
        << QByteArray(R"({"singleuse_password":" K7 ","vault_password_hash":" mine ","icon":"work_outline"})")
        << true << QStringList{{}, {}, {}} << QString();
    // The test types an own password in every row, but this vault asks for none, so an empty one
    // is sent. With no icon chosen, the "star_border" from the check is kept.
    QTest::newRow("no own password asked: none sent")
        << false << -1 << SealedPeer::sealed(201, Json::object())
        << QByteArray(R"({"singleuse_password":" K7 ","vault_password_hash":"","icon":"star_border"})")
        << true << QStringList{{}, {}, {}} << QString();
    // An empty body here means that the sent one is not compared; the request itself is still
    // expected.
    QTest::newRow("wrong share password")
        << true << -1 << refusal("singleuse_password", "Wrong share password") << QByteArray() << false
        << QStringList{{}, u"Wrong share password"_s, {}} << QString();
    QTest::newRow("own password missing")
        << true << -1 << refusal("own_password", "Choose a password") << QByteArray() << false
        << QStringList{{}, {}, u"Choose a password"_s} << QString();
    // The vault got a password after the check: no field shows it, so the error line does.
    QTest::newRow("own password asked for after the check")
        << false << -1 << refusal("own_password", "Choose a password") << QByteArray() << false
        << QStringList{{}, {}, u"Choose a password"_s} << u"Choose a password"_s;
    QTest::newRow("code refused now") << true << -1 << refusal("joinCode", "Already a member") << QByteArray()
                                      << false << QStringList{u"Already a member"_s, {}, {}} << QString();
    // A target without a field of its own falls back to the general message, so the text is not
    // lost.
    QTest::newRow("another target") << true << -1 << refusal("icon", "Unknown icon") << QByteArray() << false
                                    << QStringList{{}, {}, {}} << u"Unknown icon"_s;
    QTest::newRow("unreachable") << true << -1 << unreachable() << QByteArray() << false
                                 << QStringList{{}, {}, {}} << cannotConnect;
}

void TestVaultDialogControllers::join() {
    QFETCH(bool, ownPasswordRequired);
    QFETCH(int, icon);
    QFETCH(Answer, answer);
    QFETCH(QByteArray, body);
    QFETCH(bool, closes);
    QFETCH(QStringList, errors);
    QFETCH(QString, message);
    // Checking and joining share one path and differ in the method: GET is the check, anything
    // else gets the row's answer.
    m_peer->on("/vaults/v-9/join", [answer, ownPasswordRequired](const testing::RecordedRequest& request) {
        if (request.method == "GET") {
            return SealedPeer::sealed(
                200, Json{{"own_password_required", ownPasswordRequired}, {"icon", "star_border"}});
        }
        return answer;
    });
    // A successful join fetches the lists again, so this path needs an answer too.
    m_peer->on("/vaults", 200, Json{{"vaults", Json::array()}, {"vault_shares", Json::array()}});

    JoinVaultDialog dialog;
    QSignalSpy closed(&dialog, &JoinVaultDialog::closeRequested);
    dialog.setCode(u"v-9"_s);
    dialog._joinVault();
    // The same method first checks the code and then joins, depending on the phase, so the second
    // call has to wait for the first one's answer.
    QTRY_VERIFY(dialog.codeVerified());
    dialog.setSingleUsePassword(u" K7 "_s);
    dialog.setOwnPassword(u" mine "_s);
    if (icon >= 0) {
        dialog.setSelectedIcon(icon);
    }
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(u"^\\[APIResponse\\] Code: "_s));
    dialog._joinVault();
    QVERIFY(dialog.busy());
    dialog._joinVault(); // ignored while busy
    QTRY_VERIFY(!dialog.busy());
    QTRY_COMPARE(closed.count(), closes ? 1 : 0);
    // The lists are fetched after a join that worked and not after a refused one, so the paths
    // also prove that a failure stops there.
    const QList<QByteArray> expected =
        closes ? QList<QByteArray>{"GET /vaults/v-9/join", "POST /vaults/v-9/join", "GET /vaults"}
               : QList<QByteArray>{"GET /vaults/v-9/join", "POST /vaults/v-9/join"};
    QCOMPARE(m_peer->paths(), expected);
    if (!body.isEmpty()) {
        QCOMPARE(bodyOf("POST /vaults/v-9/join"), std::optional(Json::parse(body.constData())));
    }
    // The extra brackets keep the commas of the braces from being read as further macro arguments.
    QCOMPARE((QStringList{dialog.codeError(), dialog.singleUsePasswordError(), dialog.ownPasswordError()}),
             errors);
    QCOMPARE(dialog.message(), message);
    QVERIFY(dialog.codeVerified()); // no way back to the code phase
}

void TestVaultDialogControllers::joinedListIsFetchedAgain() {
    m_peer->on("/vaults/v-9/join", [](const testing::RecordedRequest& request) {
        return request.method == "GET"
                   ? SealedPeer::sealed(200, Json{{"own_password_required", false}, {"icon", "star_border"}})
                   : SealedPeer::sealed(201, Json::object());
    });
    // The answer lists the own vault as well, so the test can tell whether its record gets
    // replaced.
    m_peer->on("/vaults", 200,
               Json{{"vaults", Json::array({vaultJson("v-1", "Home")})},
                    {"vault_shares", Json::array({sharedVaultJson("v-9", "Team")})}});
    const VaultList own = Storage::vaults();

    JoinVaultDialog dialog;
    QSignalSpy closed(&dialog, &JoinVaultDialog::closeRequested);
    dialog.setCode(u"v-9"_s);
    dialog._joinVault();
    QTRY_VERIFY(dialog.codeVerified());
    dialog.setSingleUsePassword(u"K7"_s);
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(u"^\\[APIResponse\\] Code: 201"_s));
    dialog._joinVault();
    QTRY_COMPARE(closed.count(), 1);
    // The joined vault comes from the fetched list, since the answer to the join itself was an
    // empty object.
    QCOMPARE(Storage::vaultShares()->size(), std::size_t(1));
    QCOMPARE(Storage::vaultShares()->at(0)->shareId, u"s-v-9"_s);
    QCOMPARE(Storage::vaults(), own); // the own vaults' records stay as they are
}

void TestVaultDialogControllers::settingsOpen_data() {
    QTest::addColumn<QString>("hash");
    QTest::addColumn<VaultIcon>("icon");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("selected");
    QTest::newRow("no password") << QString() << VaultIcon::WorkOutline << QString() << 3;
    // The record holds a hash, from which the password cannot be shown, so a fixed text marks that
    // there is one. `save` recognises the same text as "unchanged".
    QTest::newRow("protected") << someHash << VaultIcon::WorkOutline << u"Password is Hidden"_s << 3;
    QTest::newRow("an icon outside the set")
        << QString() << VaultIcon::Help << QString() << int(VaultIcon::Help);
}

void TestVaultDialogControllers::settingsOpen() {
    QFETCH(QString, hash);
    QFETCH(VaultIcon, icon);
    QFETCH(QString, password);
    QFETCH(int, selected);
    VaultSettingsDialog dialog;
    dialog.open(makeVault(u"v-3"_s, u"Work"_s, hash, false, icon));
    QCOMPARE(dialog.name(), u"Work"_s);
    QCOMPARE(dialog.password(), password);
    QCOMPARE(dialog.selectedIcon(), selected);
    QVERIFY(!dialog.passwordVisible());
}

void TestVaultDialogControllers::save_data() {
    QTest::addColumn<QString>("hash");
    QTest::addColumn<VaultIcon>("icon");
    QTest::addColumn<QString>("name");
    // A null string leaves the field alone, while blanks count as an edit; the test tells them
    // apart with `isNull`.
    QTest::addColumn<QString>("password"); // null: left as the dialog opened
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<QStringList>("after"); // name, hash, icon name of the record
    QTest::addColumn<QString>("message");

    // The hash and the icon differ from what the requests carry, so `after` shows that the record
    // takes the service's values and not the dialog's.
    const Answer renamed = SealedPeer::sealed(
        200, Json{{"name", "Renamed"}, {"password", "$2b$10$new"}, {"icon", "star_border"}});
    // The untouched field of an unprotected vault is empty, and an empty field asks for removal,
    // so "remove_password" is true even with nothing to remove.
    QTest::newRow("no password, saved unchanged removes none")
        << QString() << VaultIcon::WorkOutline << QString() << QString()
        << QByteArray(R"({"name":"Work","icon":"work_outline","password":"","remove_password":true})")
        << SealedPeer::sealed(200, Json{{"name", "Work"}, {"password", nullptr}, {"icon", "work_outline"}})
        << QStringList{u"Work"_s, QString(), u"work_outline"_s} << QString();
    // The marker is still in the field, so no password is sent and "remove_password" is false: the
    // pair that means "keep it".
    QTest::newRow("protected, only a new name keeps the password")
        << someHash << VaultIcon::WorkOutline << u" Renamed "_s << QString()
        << QByteArray(R"({"name":"Renamed","icon":"work_outline","password":"","remove_password":false})")
        << renamed << QStringList{u"Renamed"_s, u"$2b$10$new"_s, u"star_border"_s} << QString();
    // The text differs from the marker, so it is trimmed and sent: " new pw " goes out as "new
    // pw".
    QTest::newRow("a new password")
        << someHash << VaultIcon::WorkOutline << u"Work"_s << u" new pw "_s
        << QByteArray(R"({"name":"Work","icon":"work_outline","password":"new pw","remove_password":false})")
        << renamed << QStringList{u"Renamed"_s, u"$2b$10$new"_s, u"star_border"_s} << QString();
    // The dialog goes by the text alone, so typing the marker into an unprotected vault's field
    // asks for nothing to change and does not set that text as a password.
    QTest::newRow("the marker typed anew is the marker")
        << QString() << VaultIcon::WorkOutline << u"Work"_s << u"Password is Hidden"_s
        << QByteArray(R"({"name":"Work","icon":"work_outline","password":"","remove_password":false})")
        << renamed << QStringList{u"Renamed"_s, u"$2b$10$new"_s, u"star_border"_s} << QString();
    // The blanks are trimmed to nothing, which asks for removal. The null in the answer then
    // empties the record's hash.
    QTest::newRow("cleared removes it, null answer")
        << someHash << VaultIcon::WorkOutline << u"Work"_s << u"  "_s
        << QByteArray(R"({"name":"Work","icon":"work_outline","password":"","remove_password":true})")
        << SealedPeer::sealed(200, Json{{"name", "Work"}, {"password", nullptr}, {"icon", "work_outline"}})
        << QStringList{u"Work"_s, QString(), u"work_outline"_s} << QString();
    // `Help` has no name to send and goes out as an empty string. The answer's "rocket" is unknown
    // as well, so the record's icon still gives no name; its missing "password" is read like null.
    QTest::newRow("an icon outside the set goes as none")
        << QString() << VaultIcon::Help << u"Work"_s << QString()
        << QByteArray(R"({"name":"Work","icon":"","password":"","remove_password":true})")
        << SealedPeer::sealed(200, Json{{"name", "Work"}, {"icon", "rocket"}})
        << QStringList{u"Work"_s, QString(), QString()} << QString();
    // `after` is the record as it was, because the request that would change it is never sent.
    QTest::newRow("an empty name sends nothing")
        << someHash << VaultIcon::WorkOutline << u"  "_s << QString() << QByteArray() << renamed
        << QStringList{u"Work"_s, someHash, u"work_outline"_s} << QString();
    QTest::newRow("refused")
        << someHash << VaultIcon::WorkOutline << u"Renamed"_s << QString()
        << QByteArray(R"({"name":"Renamed","icon":"work_outline","password":"","remove_password":false})")
        << SealedPeer::sealed(400, Json{{"message", "Too long"}, {"target", "name"}})
        << QStringList{u"Work"_s, someHash, u"work_outline"_s} << u"Too long"_s;
    QTest::newRow("unreachable")
        << someHash << VaultIcon::WorkOutline << u"Renamed"_s << QString()
        << QByteArray(R"({"name":"Renamed","icon":"work_outline","password":"","remove_password":false})")
        << unreachable() << QStringList{u"Work"_s, someHash, u"work_outline"_s} << cannotConnect;
    // The fields that could be read are not applied either: the answer clears the password and
    // changes the icon, yet the record keeps both.
    QTest::newRow("an answer without the name changes nothing")
        << someHash << VaultIcon::WorkOutline << u"Renamed"_s << QString()
        << QByteArray(R"({"name":"Renamed","icon":"work_outline","password":"","remove_password":false})")
        << SealedPeer::sealed(200, Json{{"password", nullptr}, {"icon", "star_border"}})
        << QStringList{u"Work"_s, someHash, u"work_outline"_s} << unreadable;
}

void TestVaultDialogControllers::save() {
    QFETCH(QString, hash);
    QFETCH(VaultIcon, icon);
    QFETCH(QString, name);
    QFETCH(QString, password);
    QFETCH(QByteArray, body);
    QFETCH(Answer, answer);
    QFETCH(QStringList, after);
    QFETCH(QString, message);
    m_peer->on("/vaults/v-3", [answer](const testing::RecordedRequest&) { return answer; });
    // This vault is not in `Storage`; the dialog changes the record it was given, which the test
    // reads through its own pointer.
    const VaultPtr vault = makeVault(u"v-3"_s, u"Work"_s, hash, false, icon);

    VaultSettingsDialog dialog;
    QSignalSpy closed(&dialog, &VaultSettingsDialog::closeRequested);
    dialog.open(vault);
    if (!name.isNull()) {
        dialog.setName(name);
    }
    if (!password.isNull()) {
        dialog.setPassword(password);
    }
    // A refusal or an unreachable service logs the response's code, while an answer that cannot be
    // read logs a warning of its own.
    if (!message.isEmpty() && message != unreadable) {
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(u"^\\[APIResponse\\] Code: "_s));
    }
    if (message == unreadable) {
        QTest::ignoreMessage(QtWarningMsg, "The vault's save answer could not be read");
    }
    dialog.save();
    if (body.isEmpty()) {
        QTest::qWait(50);
        QCOMPARE(sent(), 0);
    } else {
        dialog.save(); // ignored while the first is on its way
        QTRY_VERIFY(!dialog.busy());
        QCOMPARE(sent(), 1);
        QCOMPARE(bodyOf("PATCH /vaults/v-3"), std::optional(Json::parse(body.constData())));
    }
    QCOMPARE((QStringList{vault->name(), vault->vaultPassword, Storage::iconToName(vault->icon)}), after);
    // Two cases keep the dialog open: nothing was sent, or a message has to be read.
    QCOMPARE(closed.count(), !body.isEmpty() && message.isEmpty() ? 1 : 0);
    QCOMPARE(dialog.message(), message);
}

void TestVaultDialogControllers::saveRenamesTheDetailScreen() {
    m_peer->on("/vaults/v-1", 200, Json{{"name", "Renamed"}, {"password", nullptr}, {"icon", "vpn_key"}});
    const VaultPtr vault = Storage::vaults()->at(0);
    // The id of the user signed in by `SignedInWithPeer`, which makes the vault the user's own.
    vault->ownerId = u"user-1"_s;
    ViewVaultDetail detail;
    detail.setVaultUUID(u"v-1"_s);
    detail.setSharedVault(u"false"_s);
    detail.start();
    QCOMPARE(detail.title(), u"Vault: Home"_s);
    QSignalSpy title(&detail, &ViewVaultDetail::titleChanged);

    VaultSettingsDialog dialog;
    // Opened for the screen rather than for a bare record, so that a save can reach the screen's
    // title.
    dialog.openFor(&detail);
    dialog.setName(u"Renamed"_s);
    dialog.save();
    // One save gives one title change, although the answer changes the icon too.
    QTRY_COMPARE(title.count(), 1);
    QCOMPARE(detail.title(), u"Vault: Renamed"_s);
    QCOMPARE(vault->icon, VaultIcon::VpnKey);
}

void TestVaultDialogControllers::deleteAsksFirst() {
    m_peer->on("/vaults/v-1", 200, Json::object());
    VaultSettingsDialog dialog;
    dialog.open(Storage::vaults()->at(0));
    // The deletion works just while the confirmation is shown. The peer would answer this request
    // with success, so a missing guard would also remove the vault from the list.
    dialog._deleteVault(); // no confirmation shown: nothing is sent
    QTest::qWait(50);
    QCOMPARE(sent(), 0);
    dialog.requestDelete();
    QVERIFY(dialog.deleteConfirmationShown());
    dialog.cancelDelete();
    QVERIFY(!dialog.deleteConfirmationShown());
    // Cancelling takes the permission back, so the same call sends nothing again.
    dialog._deleteVault();
    QTest::qWait(50);
    QCOMPARE(sent(), 0);
    QCOMPARE(Storage::vaults()->size(), std::size_t(1));
}

void TestVaultDialogControllers::deleteLeavesForTheList_data() {
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<bool>("deleted");
    QTest::addColumn<QString>("message");
    QTest::newRow("deleted") << SealedPeer::sealed(200, Json::object()) << true << QString();
    QTest::newRow("refused") << SealedPeer::sealed(403, Json{{"message", "Not yours"}}) << false
                             << u"Not yours"_s;
    QTest::newRow("unreachable") << unreachable() << false << cannotConnect;
}

void TestVaultDialogControllers::deleteLeavesForTheList() {
    QFETCH(Answer, answer);
    QFETCH(bool, deleted);
    QFETCH(QString, message);
    m_peer->on("/vaults/v-1", [answer](const testing::RecordedRequest&) { return answer; });
    const VaultPtr vault = Storage::vaults()->at(0);
    // "v-0" is put in front, so removing the first entry instead of the matching one would be
    // caught.
    Storage::vaults.set(makeVaultList({makeVault(u"v-0"_s, u"First"_s), vault}));
    ViewVaultDetail detail;
    detail.setVaultUUID(u"v-1"_s);
    detail.setSharedVault(u"false"_s);
    detail.start();
    QSignalSpy routes(RouteHelper::instance(), &RouteHelper::replaceRequested);

    VaultSettingsDialog dialog;
    QSignalSpy closed(&dialog, &VaultSettingsDialog::closeRequested);
    dialog.openFor(&detail);
    dialog.requestDelete();
    if (deleted) {
        // A deletion leaves for the list and logs that no page is there; a failed one stays, and
        // expecting the line then would fail the test.
        expectNoPageFor(u"/vaults"_s);
    }
    dialog._deleteVault();
    dialog._deleteVault(); // a double press sends one deletion
    QTRY_VERIFY(!dialog.busy());
    // Counts the deletions alone, so other requests made by the detail screen would not disturb
    // the check.
    QCOMPARE(m_peer->paths().count("DELETE /vaults/v-1"), 1);
    QCOMPARE(closed.count(), deleted ? 1 : 0);
    QCOMPARE(dialog.message(), message);
    // The vault leaves the local list after the service has agreed; a refusal keeps both entries.
    QCOMPARE(Storage::vaults()->size(), deleted ? std::size_t(1) : std::size_t(2));
    QCOMPARE(Storage::vaults()->at(0)->id, u"v-0"_s);
    QCOMPARE(routes.count(), deleted ? 1 : 0);
}

void TestVaultDialogControllers::info_data() {
    QTest::addColumn<bool>("shared");
    QTest::addColumn<QString>("identifier");
    QTest::addColumn<bool>("hasJoined");
    QTest::newRow("own") << false << u"v-4"_s << false;
    QTest::newRow("shared") << true << u"s-4"_s << true;
}

void TestVaultDialogControllers::info() {
    QFETCH(bool, shared);
    QFETCH(QString, identifier);
    QFETCH(bool, hasJoined);
    // Built in local time, which is also what the dialog shows, so the expected text holds in any
    // time zone. The single digits test the padding and the 345 ms test that fractions are
    // dropped: 9:05:02.345 gives "09:05:02".
    const qint64 created = QDateTime(QDate(2024, 3, 7), QTime(9, 5, 2, 345)).toMSecsSinceEpoch();
    const qint64 joined = QDateTime(QDate(2024, 12, 31), QTime(23, 59, 59)).toMSecsSinceEpoch();
    VaultPtr vault;
    if (shared) {
        // The two ids differ on purpose: a shared vault has to show its share id "s-4" and not the
        // vault id "v-4".
        auto record = makeSharedVault(u"v-4"_s, u"s-4"_s, u"Team"_s);
        record->joinedAt = joined;
        vault = record;
    } else {
        vault = makeVault(u"v-4"_s, u"Home"_s);
    }
    vault->createdAt = created;

    VaultInfoDialog dialog;
    dialog.open(vault);
    QCOMPARE(dialog.isSharedVault(), shared);
    QCOMPARE(dialog.identifier(), identifier);
    QCOMPARE(dialog.createdText(), u"2024-03-07 09:05:02"_s);
    QCOMPARE(dialog.joinedText(), hasJoined ? u"2024-12-31 23:59:59"_s : QString());

    QClipboard* clipboard = QGuiApplication::clipboard();
    // A known start value, so that finding the identifier proves the copy happened.
    clipboard->setText(u"before"_s);
    dialog.copy(VaultInfoDialog::Identifier);
    QTRY_COMPARE(clipboard->text(), identifier);
    // An own vault has no joining time; the clipboard then has to keep the identifier copied just
    // before.
    dialog.copy(VaultInfoDialog::Joined);
    // An empty field copies nothing.
    QTRY_COMPARE(clipboard->text(), hasJoined ? u"2024-12-31 23:59:59"_s : identifier);
}

void TestVaultDialogControllers::countdown_data() {
    QTest::addColumn<qint64>("expireIn");
    QTest::addColumn<QStringList>("shown"); // right after the answer, then after each tick; "" = expired

    // The first display is already one second down: 65 s gives 64, shown as 1:04, and each tick
    // takes off another second.
    QTest::newRow("65 s") << qint64(65'000) << QStringList{u"1:04"_s, u"1:03"_s, u"1:02"_s};
    QTest::newRow("9 s") << qint64(9'000)
                         << QStringList{u"0:08"_s, u"0:07"_s, u"0:06"_s, u"0:05"_s, u"0:04"_s,
                                        u"0:03"_s, u"0:02"_s, u"0:01"_s, QString()};
    QTest::newRow("ten minutes") << qint64(600'000) << QStringList{u"9:59"_s, u"9:58"_s};
    // The fraction is cut off: 2.5 s less the first second leaves 1.5, shown as 0:01. The next
    // tick would give 0:00, which is shown as expired instead.
    QTest::newRow("part of a second") << qint64(2'500) << QStringList{u"0:01"_s, QString()};
    // One second less the first one leaves zero, so the password counts as expired straight away
    // and no ticker is started.
    QTest::newRow("expires within the first second") << qint64(1'000) << QStringList{QString()};
    QTest::newRow("already expired") << qint64(-5'000) << QStringList{QString()};
}

void TestVaultDialogControllers::countdown() {
    QFETCH(qint64, expireIn);
    QFETCH(QStringList, shown);
    m_peer->on("/vaults/v-1/share", 200, shareState(true, expireIn));
    const VaultPtr vault = Storage::vaults()->at(0);
    auto ticks = std::make_shared<ManualTicker::Record>();
    auto dialog = shareDialog(vault, ticks);
    QVERIFY(dialog->loading());
    QTRY_VERIFY(!dialog->loading());
    QVERIFY(dialog->shareFlag());
    // The answer is written to the record as well as to the dialog.
    QVERIFY(vault->share());
    QCOMPARE(dialog->codeText(), u"v-1"_s);

    // Index 0 is the state right after the answer, so ticking begins at index 1. The fixture's
    // clock is not moved here, so the display falls by the ticks alone.
    for (qsizetype i = 0; i < shown.size(); ++i) {
        if (i > 0) {
            QVERIFY(ticks->running);
            ticks->tick();
        }
        const QString expected = shown.at(i);
        // A null string stands for expired: the countdown is hidden, the text takes the password's
        // place and the ticker has to have stopped by itself.
        if (expected.isNull()) {
            QVERIFY(!dialog->countdownVisible());
            QCOMPARE(dialog->sharePasswordText(), u"Expired – please generate a new password"_s);
            QVERIFY(!ticks->running);
        } else {
            QVERIFY(dialog->countdownVisible());
            QCOMPARE(dialog->countdownText(), expected);
            QCOMPARE(dialog->sharePasswordText(), u"K7P2-Q9"_s);
        }
    }
    // One timer at most, and none for a password that was gone at once.
    QCOMPARE(ticks->starts, shown.size() > 1 ? 1 : 0);
}

void TestVaultDialogControllers::regenerationRestartsTheCountdown() {
    m_peer->on("/vaults/v-1/share", 200, shareState(true, 65'000));
    auto ticks = std::make_shared<ManualTicker::Record>();
    auto dialog = shareDialog(Storage::vaults()->at(0), ticks);
    QTRY_VERIFY(!dialog->loading());
    ticks->tick();
    ticks->tick();
    // 65 s starts at 1:04 and two ticks take it to 1:02, so a later 9:59 can come just from the
    // new password.
    QCOMPARE(dialog->countdownText(), u"1:02"_s);

    m_peer->on("/vaults/v-1/share/new", 200, shareState(true, 600'000, "NEW-PW"));
    dialog->_regenerateVaultSharePassword();
    QVERIFY(dialog->regenerating());
    dialog->_regenerateVaultSharePassword(); // ignored while on its way
    QTRY_VERIFY(!dialog->regenerating());
    // A new password is asked for with a GET on a path of its own, and the second call adds no
    // third request.
    QCOMPARE(m_peer->paths(), (QList<QByteArray>{"GET /vaults/v-1/share", "GET /vaults/v-1/share/new"}));
    QCOMPARE(dialog->sharePasswordText(), u"NEW-PW"_s);
    QCOMPARE(dialog->countdownText(), u"9:59"_s);
    ticks->tick();
    QCOMPARE(dialog->countdownText(), u"9:58"_s);
    // The ticker already running serves the new countdown. A second start would mean two timers
    // taking off a second each.
    QCOMPARE(ticks->starts, 1);
    QVERIFY(ticks->running);
}

void TestVaultDialogControllers::closingStopsTheCountdown() {
    m_peer->on("/vaults/v-1/share", 200, shareState(true, 65'000));
    auto ticks = std::make_shared<ManualTicker::Record>();
    auto dialog = shareDialog(Storage::vaults()->at(0), ticks);
    // Waits for the running ticker and not for loading alone, since stopping it is what this test
    // is about.
    QTRY_VERIFY(ticks->running);
    // A request still on its way when the dialog closes changes nothing.
    m_peer->on("/vaults/v-1/share/new", 200, shareState(true, 600'000, "NEW-PW"));
    dialog->_regenerateVaultSharePassword();
    dialog->dialogClosed();
    QVERIFY(!ticks->running);
    QCOMPARE(ticks->stops, 1);
    QVERIFY(m_peer->peer().waitForRequests(2));
    QTest::qWait(100);
    // The late answer carried "NEW-PW" and ten minutes; neither the text nor the ticker may follow
    // it once the dialog is closed.
    QCOMPARE(dialog->sharePasswordText(), u"K7P2-Q9"_s);
    QVERIFY(!ticks->running);
}

void TestVaultDialogControllers::shareAnswers_data() {
    QTest::addColumn<QByteArray>("operation");
    QTest::addColumn<QByteArray>("methodAndPath");
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<bool>("shareFlag");
    // Whether the block with the code and password is visible, which takes a known sharing state
    // with sharing on.
    QTest::addColumn<bool>("blockShown");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("counting");
    QTest::addColumn<QString>("message");

    // Every row starts from a vault shared with a password that has 65 s left.
    const QString pw = u"K7P2-Q9"_s;
    const QString expired = u"Expired – please generate a new password"_s;
    // This answer has no code, and with sharing off its absence says nothing about the password,
    // so the old one and its countdown are kept.
    QTest::newRow("sharing off hides the block, the countdown runs on")
        << QByteArray("toggle off") << QByteArray("PUT /vaults/v-1/share")
        << SealedPeer::sealed(200, Json{{"share", false}}) << false << false << pw << true << QString();
    // Here sharing is on and the code is missing, which means that there is no password any more:
    // it is shown as expired and the ticker stops.
    QTest::newRow("deleted password: expired, no countdown")
        << QByteArray("delete") << QByteArray("DELETE /vaults/v-1/share")
        << SealedPeer::sealed(200, Json{{"share", true}}) << true << true << expired << false << QString();
    QTest::newRow("refused: message, the rest stays")
        << QByteArray("toggle off") << QByteArray("PUT /vaults/v-1/share")
        << SealedPeer::sealed(400, Json{{"message", "Sharing is off"}}) << true << true << pw << true
        << u"Sharing is off"_s;
    QTest::newRow("unreachable") << QByteArray("regenerate") << QByteArray("GET /vaults/v-1/share/new")
                                 << unreachable() << true << true << pw << true << cannotConnect;
    // The missing code would mean a deleted password, but without "share" the whole answer is
    // rejected and the old password keeps counting.
    QTest::newRow("an answer without share changes nothing")
        << QByteArray("delete") << QByteArray("DELETE /vaults/v-1/share")
        << SealedPeer::sealed(200, Json{{"code", nullptr}}) << true << true << pw << true << unreadable;
}

void TestVaultDialogControllers::shareAnswers() {
    QFETCH(QByteArray, operation);
    QFETCH(QByteArray, methodAndPath);
    QFETCH(Answer, answer);
    QFETCH(bool, shareFlag);
    QFETCH(bool, blockShown);
    QFETCH(QString, password);
    QFETCH(bool, counting);
    QFETCH(QString, message);
    // Cuts the method off: in "PUT /vaults/v-1/share" the blank is at 3, so the path starts at 4.
    const QByteArray path = methodAndPath.mid(methodAndPath.indexOf(' ') + 1);
    const Json opened = shareState(true, 65'000);
    // Opening the dialog is a GET on the same path as switching and deleting, so the method
    // decides between the opening state and the row's answer.
    m_peer->on("/vaults/v-1/share", [answer, opened](const testing::RecordedRequest& request) {
        return request.method == "GET" ? SealedPeer::sealed(200, opened) : answer;
    });
    // Just the regeneration has its own path. Setting it again for the others would replace the
    // handler above and leave the opening request with the wrong answer.
    if (path != "/vaults/v-1/share") {
        m_peer->on(path, [answer](const testing::RecordedRequest&) { return answer; });
    }
    const VaultPtr vault = Storage::vaults()->at(0);
    auto ticks = std::make_shared<ManualTicker::Record>();
    auto dialog = shareDialog(vault, ticks);
    QTRY_VERIFY(!dialog->loading());
    if (message == unreadable) {
        QTest::ignoreMessage(QtWarningMsg, "The sharing state could not be read");
    }
    if (operation == "toggle off") {
        QTest::ignoreMessage(QtDebugMsg, "Curr: true | Val: false");
        dialog->_toggleVaultShare(false);
        dialog->_toggleVaultShare(false); // ignored while on its way
    } else if (operation == "delete") {
        dialog->_deleteShareCodePassword();
        dialog->_deleteShareCodePassword();
    } else {
        dialog->_regenerateVaultSharePassword();
    }
    // The opening request and one operation make two; a repeated press that got through would make
    // three.
    QTRY_COMPARE(m_peer->paths().size(), 2);
    // The peer has the request before the dialog has the answer: wait for what the answer
    // changes (a line for the failures, the flag or the password text for the others).
    QTRY_COMPARE(dialog->message(), message);
    QTRY_COMPARE(dialog->shareFlag(), shareFlag);
    QTRY_COMPARE(dialog->sharePasswordText(), password);
    QCOMPARE(m_peer->paths().last(), methodAndPath);
    QCOMPARE(vault->share(), shareFlag);
    // The flag alone is not enough, as it has a value before the service has answered too.
    QCOMPARE(dialog->shareKnown() && dialog->shareFlag(), blockShown);
    QCOMPARE(dialog->countdownVisible(), counting);
    QCOMPARE(ticks->running, counting);
    QVERIFY(!dialog->loading());

    if (!message.isEmpty()) {
        // The next successful answer clears the line.
        m_peer->on("/vaults/v-1/share/new", 200, shareState(true, 30'000));
        // Regenerating works as the next step whichever operation failed before, and its 30 s show
        // as 0:29.
        dialog->_regenerateVaultSharePassword();
        QTRY_VERIFY(dialog->message().isEmpty());
        QCOMPARE(dialog->countdownText(), u"0:29"_s);
    }
}

void TestVaultDialogControllers::contentWidth_data() {
    QTest::addColumn<int>("window");
    QTest::addColumn<int>("content");
    // The content follows the window's width between 350 and 500: 200 is raised to 350, 420 stays
    // and 1600 is cut to 500.
    QTest::newRow("narrow") << 200 << 350;
    QTest::newRow("between") << 420 << 420;
    QTest::newRow("wide") << 1600 << 500;
}

void TestVaultDialogControllers::contentWidth() {
    QFETCH(int, window);
    QFETCH(int, content);
    QCOMPARE(VaultShareSettingsDialog::contentWidthFor(window), content);
}

// Creates the application object, which the clipboard in `info` needs. The include after it brings
// in the meta-object code, needed because the class is declared in a source file.
QTEST_MAIN(TestVaultDialogControllers)
#include "tst_vault_dialog_controllers.moc"
