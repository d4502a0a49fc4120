/*
 * Checks the calls in endpoints from both sides: what they send and how their answers are read.
 * The requests() rows run against a local HttpPeer, which records method, target, headers and
 * body, so the sealed body can be opened with the shared key and compared as text. The other tests
 * hand JSON straight to the parsers and look at the optional they return: filled for a usable
 * answer, empty for a malformed one. Client, configuration and Storage are process-wide state, so
 * init() sets them up and cleanup() clears them around every data row.
 */
#include "http_peer.h"

#include <core/api.h>
#include <core/api_endpoints.h>
#include <core/app_config.h>
#include <core/app_constants.h>
#include <core/storage.h>
#include <functional>
#include <memory>
#include <protocol/envelope.h>
#include <QRegularExpression>
#include <QTest>

using namespace tessaly;
using namespace Qt::StringLiterals;
using tessaly::testing::HttpPeer;
using tessaly::testing::PeerAnswer;
using tessaly::testing::RecordedRequest;

using Call = std::function<QFuture<APIResponse>()>;
// Lets QTest carry a Call in a data column, whose values travel by meta-type. A row therefore
// stores a call that has not been made yet. That matters because a _data slot runs before init(),
// when there is no peer to answer.
Q_DECLARE_METATYPE(Call)

namespace {

// Used on both sides of the exchange: init() puts this text into the client's configuration, while
// testKey() decodes it for the peer's answer and for opening request bodies. If the two sides
// differed, neither could open what the other sealed.
const QString testKeyText = QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");

protocol::Bytes testKey() {
    return protocol::decodeTransportKey(testKeyText.toStdString());
}

// Gives compact JSON text for exact comparison. The rows expect orders such as name, icon,
// password, which is not alphabetical, so the comparisons hold only while Json keeps fields in the
// order they were added. The length is passed along, so the copy doesn't depend on a terminating
// zero.
QByteArray dumped(const Json& json) {
    const std::string text = json.dump();
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

// Reverses what the client did to a request body: form-decodes it, rebuilds the JSON envelope and
// opens it with testKey(). Returns nothing when the text is no form, when it does not have exactly
// three fields, or when the envelope can't be opened. The caller's QVERIFY turns that into a
// failed row.
std::optional<Json> openFormBody(const QByteArray& body) {
    const auto fields = protocol::formDecode(body.toStdString());
    if (!fields || fields->size() != 3) {
        return std::nullopt;
    }
    // Fields are taken by position, not by name: the first value is the ciphertext, the second the
    // iv, the third the tag. A change in the order in which the client writes them must be
    // repeated here. The size check above keeps the indexes in range.
    const Json envelope{
        {"ciphertext", (*fields)[0].second}, {"iv", (*fields)[1].second}, {"tag", (*fields)[2].second}};
    try {
        // Only EnvelopeError becomes an empty result; another kind of exception passes through to
        // QTest.
        return protocol::openSentForm(testKey(), envelope);
    } catch (const protocol::EnvelopeError&) {
        return std::nullopt;
    }
}

} // namespace

// QTest pairs the slots by name: requests_data() fills the table, then requests() runs once per
// row, and the same goes for the other pairs. Renaming one slot of a pair without the other breaks
// that link, and QFETCH then finds no data.
class TestApiEndpoints : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void requests_data();
    void requests();

    void userInfo_data();
    void userInfo();
    void token_data();
    void token();
    void sharingState_data();
    void sharingState();
    void joinCheck_data();
    void joinCheck();
    void vaultLists_data();
    void vaultLists();
    void vaultChange_data();
    void vaultChange();
    void entryChange_data();
    void entryChange();

private:
    // Built anew by init() for each row, so its request list holds what the current row sent and
    // nothing from earlier ones. The count of 1 in requests() relies on this.
    std::unique_ptr<HttpPeer> m_peer;
};

// Runs before every row, also for the parser tests that send nothing. The order counts: the client
// is reset first, then the peer is started, and only then does its address go into the
// configuration that the calls will use.
void TestApiEndpoints::init() {
    API::reset();
    m_peer = std::make_unique<HttpPeer>();
    // If the peer can't start, this fails init() and QTest skips the test function for that row,
    // so no call goes to an address where nobody listens.
    QVERIFY(m_peer->start());
    // One answer serves all the endpoints, because requests() checks only that the sealed data
    // comes back opened, not that it has the shape a given endpoint would return.
    m_peer->setAnswer(PeerAnswer::json(200, protocol::sealReceivedForm(testKey(), Json{{"answered", true}})));
    AppConfig config;
    config.serviceBaseUrl = m_peer->baseUrl();
    config.transportKey = testKeyText;
    AppConfig::setCurrent(config);
    Storage::deviceHash = QStringLiteral("device");
    // A session is active throughout: sign-in and registration must still go without it.
    Storage::sessionToken = QStringLiteral("tok");
}

// Undoes init() after each row, including a failed one. The token is reset to no value rather than
// to an empty text, and a default AppConfig replaces the one that points at the peer just
// destroyed.
void TestApiEndpoints::cleanup() {
    m_peer.reset();
    API::reset();
    Storage::deviceHash.clear();
    Storage::sessionToken.reset();
    AppConfig::setCurrent({});
}

// Each row holds a call and the request it must cause. The lambdas capture id by value where they
// need it, since they run long after this function has returned.
void TestApiEndpoints::requests_data() {
    QTest::addColumn<Call>("call");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<bool>("token");
    QTest::addColumn<QByteArray>("body"); // the opened body as JSON text; empty: no body

    using namespace endpoints;
    // Holds the characters that would change a URL if sent raw: the slash would add a path
    // segment, and the question mark would start a query. Percent-encoded, "v/1 ?" has to become
    // the single segment v%2F1%20%3F.
    const QString id = QStringLiteral("v/1 ?");
    const QByteArray idPath = "/vaults/v%2F1%20%3F";

    // Trimming takes spaces and tabs off the ends but leaves inner ones, so "  pw 1  " is sent as
    // "pw 1". The token column is false although init() sets a session token.
    QTest::newRow("login, trimmed") << Call([] {
        return login(QStringLiteral(" \tann@example.org "), QStringLiteral("  pw 1  "));
    }) << QByteArray("POST") << QByteArray("/auth/login")
                                    << false
                                    << QByteArray(R"({"email":"ann@example.org","password":"pw 1"})");
    // Both password fields are trimmed separately: one has a trailing space, the other a leading
    // newline, and they must still arrive equal. The umlaut also checks that text outside ASCII
    // survives sealing and opening.
    QTest::newRow("register, trimmed")
        << Call([] {
               return registerAccount(QStringLiteral(" ann@example.org"), QStringLiteral("Pässwort "),
                                      QStringLiteral("\nPässwort"));
           })
        << QByteArray("POST") << QByteArray("/auth/register") << false
        << QByteArray(R"({"email":"ann@example.org","password":"Pässwort","passwordRepeat":"Pässwort"})");
    QTest::newRow("check") << Call([] { return checkSession(); }) << QByteArray("GET")
                           << QByteArray("/auth/check") << true << QByteArray();
    QTest::newRow("logout") << Call([] { return logout(); }) << QByteArray("DELETE")
                            << QByteArray("/auth/logout") << true << QByteArray();
    QTest::newRow("vaults") << Call([] { return fetchVaults(); }) << QByteArray("GET")
                            << QByteArray("/vaults") << true << QByteArray();
    // A password of one space is trimmed to nothing, yet the field is still sent as an empty text
    // instead of being left out.
    QTest::newRow("create vault, trimmed") << Call([] {
        return createVault(QStringLiteral("  Bank "), QStringLiteral("vpn_key"), QStringLiteral(" "));
    }) << QByteArray("POST") << QByteArray("/vaults/create")
                                           << true
                                           << QByteArray(R"({"name":"Bank","icon":"vpn_key","password":""})");
    // Name and password are trimmed here as well, and remove_password is sent even when it is
    // false.
    QTest::newRow("patch vault, trimmed")
        << Call([id] {
               return patchVault(id, QStringLiteral(" Bank 2 "), QStringLiteral("lock_outline"),
                                 QStringLiteral(" new pw "), false);
           })
        << QByteArray("PATCH") << idPath << true
        << QByteArray(
               R"({"name":"Bank 2","icon":"lock_outline","password":"new pw","remove_password":false})");
    // A null QString for the password must arrive as "", not as JSON null. The wish to drop the
    // password is carried by the separate flag, so an empty password alone does not express it.
    QTest::newRow("patch vault, remove password")
        << Call([id] {
               return patchVault(id, QStringLiteral("B"), QStringLiteral("wifi_lock"), QString(), true);
           })
        << QByteArray("PATCH") << idPath << true
        << QByteArray(R"({"name":"B","icon":"wifi_lock","password":"","remove_password":true})");
    QTest::newRow("delete vault") << Call([id] { return deleteVault(id); }) << QByteArray("DELETE") << idPath
                                  << true << QByteArray();
    // Unlike vault names and account data, entry fields are not trimmed: spaces may belong to a
    // password or a note. In the raw literal, \n is the JSON escape for the line break that ends
    // the notes.
    QTest::newRow("add entry, as typed")
        << Call([id] {
               return addEntry(id, QStringLiteral(" Mail "), QStringLiteral(" ann "), QStringLiteral(" p "),
                               QStringLiteral(" https://mail.example "), QStringLiteral(" n\n"));
           })
        << QByteArray("POST") << idPath + "/add" << true
        << QByteArray(
               R"({"name":" Mail ","username":" ann ","password":" p ","url":" https://mail.example ","notes":" n\n"})");
    // When adding, an empty url or notes is replaced by the marker %remove%, while an empty
    // password stays "". Only those two fields get the marker.
    QTest::newRow("add entry, empty optional fields")
        << Call([id] {
               return addEntry(id, QStringLiteral("M"), QStringLiteral("u"), QString(), QString(), QString());
           })
        << QByteArray("POST") << idPath + "/add" << true
        << QByteArray(R"({"name":"M","username":"u","password":"","url":"%remove%","notes":"%remove%"})");
    // When patching, no marker is put in for the caller: the url carries %remove% because it was
    // passed in, and the empty notes stay "". Compare the row above, where addEntry turns empty
    // notes into the marker. The entry id is encoded as its own segment, e/2 becoming e%2F2.
    QTest::newRow("patch entry")
        << Call([id] {
               return patchEntry(id, QStringLiteral("e/2"), QStringLiteral(" N "), QString(),
                                 QStringLiteral("x"), QStringLiteral("%remove%"), QString());
           })
        << QByteArray("PATCH") << idPath + "/e%2F2" << true
        << QByteArray(R"({"name":" N ","username":"","password":"x","url":"%remove%","notes":""})");
    // All five fields are sent even if none has a new value, each as an empty text.
    QTest::newRow("patch entry, nothing changed")
        << Call([id] {
               return patchEntry(id, QStringLiteral("e2"), QString(), QString(), QString(), QString(),
                                 QString());
           })
        << QByteArray("PATCH") << idPath + "/e2" << true
        << QByteArray(R"({"name":"","username":"","password":"","url":"","notes":""})");
    QTest::newRow("delete entry") << Call([id] { return deleteEntry(id, QStringLiteral("e 2")); })
                                  << QByteArray("DELETE") << idPath + "/e%202" << true << QByteArray();
    QTest::newRow("share get") << Call([id] { return getShare(id); }) << QByteArray("GET")
                               << idPath + "/share" << true << QByteArray();
    // The flag must be a JSON boolean. SharingState::fromJson is held to the same rule below,
    // where the text "true" is refused.
    QTest::newRow("share put") << Call([id] { return putShare(id, true); }) << QByteArray("PUT")
                               << idPath + "/share" << true << QByteArray(R"({"share":true})");
    QTest::newRow("share put off") << Call([id] { return putShare(id, false); }) << QByteArray("PUT")
                                   << idPath + "/share" << true << QByteArray(R"({"share":false})");
    // This call is a GET, so the row expects no body.
    QTest::newRow("share new") << Call([id] { return newSharePassword(id); }) << QByteArray("GET")
                               << idPath + "/share/new" << true << QByteArray();
    QTest::newRow("share delete") << Call([id] { return deleteSharePassword(id); }) << QByteArray("DELETE")
                                  << idPath + "/share" << true << QByteArray();
    // The code goes into the path untrimmed, so its outer spaces show up as %20. The percent sign
    // is itself encoded: "c%d" becomes c%25d and can't be mistaken for the start of an escape.
    QTest::newRow("join check, code as typed")
        << Call([] { return checkJoin(QStringLiteral(" a/b?c%d e ")); }) << QByteArray("GET")
        << QByteArray("/vaults/%20a%2Fb%3Fc%25d%20e%20/join") << true << QByteArray();
    // Neither password is trimmed, and the third argument is sent under vault_password_hash
    // exactly as given. The null icon becomes an empty text.
    QTest::newRow("join, as typed")
        << Call([] {
               return join(QStringLiteral("a/b?c%d e"), QStringLiteral(" one-time "), QStringLiteral(" own "),
                           QString());
           })
        << QByteArray("POST") << QByteArray("/vaults/a%2Fb%3Fc%25d%20e/join") << true
        << QByteArray(R"({"singleuse_password":" one-time ","vault_password_hash":" own ","icon":""})");
}

// Makes the row's call, waits for its answer, then compares what the peer recorded. The answer is
// checked first, so a call that failed shows up by its code before its request is looked at.
void TestApiEndpoints::requests() {
    QFETCH(Call, call);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, target);
    QFETCH(bool, token);
    QFETCH(QByteArray, body);

    QFuture<APIResponse> future = call();
    // Waiting this way keeps the event loop running, which network traffic in this thread needs.
    // After 20 seconds the row fails here and never reaches result(), which would block on an
    // unfinished future.
    QVERIFY(QTest::qWaitFor([&] { return future.isFinished(); }, 20000));
    const APIResponse response = future.result();
    QCOMPARE(response.code, 200);
    QCOMPARE(dumped(response.data), QByteArray(R"({"answered":true})"));

    // Exactly one request: a repeated or additional one fails the row. The check also guards
    // first() below against an empty list.
    QCOMPARE(m_peer->requests().size(), 1);
    const RecordedRequest& request = m_peer->requests().first();
    QCOMPARE(request.method, method);
    QCOMPARE(request.target, target);
    // Compares only whether the header is present, not its value.
    QCOMPARE(request.header("Authorization").has_value(), token);
    // An empty column means that nothing at all may be sent, not even a sealed empty object, so
    // there is no envelope to open.
    if (body.isEmpty()) {
        QVERIFY(request.body.isEmpty());
        return;
    }
    const std::optional<Json> opened = openFormBody(request.body);
    QVERIFY(opened);
    // Compared as text: field order is part of what is checked.
    QCOMPARE(dumped(*opened), body);
}

// Unknown fields are tolerated, but a missing field or one of the wrong type makes the whole
// answer unusable. The parser reports that by an empty optional.
void TestApiEndpoints::userInfo_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("valid");

    QTest::newRow("sign-in answer")
        << QByteArray(
               R"({"token":"t","user":{"id":"u1","email":"ann@example.org","createdAt":1700000000000}})")
        << true;
    QTest::newRow("check answer, extra fields")
        << QByteArray(R"({"user":{"id":"u1","email":"ann@example.org","createdAt":1700000000000,"x":1}})")
        << true;
    QTest::newRow("no user") << QByteArray(R"({"token":"t"})") << false;
    QTest::newRow("user not an object") << QByteArray(R"({"user":"u1"})") << false;
    QTest::newRow("id is a number")
        << QByteArray(R"({"user":{"id":1,"email":"ann@example.org","createdAt":1700000000000}})") << false;
    QTest::newRow("email missing") << QByteArray(R"({"user":{"id":"u1","createdAt":1700000000000}})")
                                   << false;
    QTest::newRow("createdAt is text")
        << QByteArray(R"({"user":{"id":"u1","email":"e","createdAt":"1700000000000"}})") << false;
    // Must be refused, not rounded down to 1700000000000.
    QTest::newRow("createdAt has a fraction")
        << QByteArray(R"({"user":{"id":"u1","email":"e","createdAt":1700000000000.5}})") << false;
    // This is 2^64 - 1: it fits an unsigned 64-bit number but not qint64, where a plain cast would
    // turn it into -1.
    QTest::newRow("createdAt beyond 64 bits")
        << QByteArray(R"({"user":{"id":"u1","email":"e","createdAt":18446744073709551615}})") << false;
    QTest::newRow("data is an array") << QByteArray("[]") << false;
}

// The expected values are fixed here instead of in columns, so each valid row has to use the same
// id, email and createdAt.
void TestApiEndpoints::userInfo() {
    QFETCH(QByteArray, answer);
    QFETCH(bool, valid);
    const auto user = endpoints::UserInfo::fromAnswer(Json::parse(answer.toStdString()));
    QCOMPARE(user.has_value(), valid);
    if (valid) {
        QCOMPARE(user->id, QStringLiteral("u1"));
        QCOMPARE(user->email, QStringLiteral("ann@example.org"));
        QCOMPARE(user->createdAt, Q_INT64_C(1700000000000));
    }
}

// An absent token, a null one and one of another type all count as no token. An answer that is an
// array must give the same result rather than an exception from the key lookup.
void TestApiEndpoints::token_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("expected"); // null: no token

    QTest::newRow("token") << QByteArray(R"({"token":"abc.def","user":{}})") << QStringLiteral("abc.def");
    QTest::newRow("no token") << QByteArray(R"({"user":{"id":"u1"}})") << QString();
    QTest::newRow("token not a text") << QByteArray(R"({"token":12})") << QString();
    QTest::newRow("null token") << QByteArray(R"({"token":null})") << QString();
    QTest::newRow("array answer") << QByteArray("[]") << QString();
}

void TestApiEndpoints::token() {
    QFETCH(QByteArray, answer);
    QFETCH(QString, expected);
    const auto token = endpoints::tokenFromAnswer(Json::parse(answer.toStdString()));
    // The test is for null, not for empty: a row with an empty but non-null text would mean that
    // an empty token is expected.
    QCOMPARE(token.has_value(), !expected.isNull());
    if (token) {
        QCOMPARE(*token, expected);
    }
}

// The code is optional but must be whole when it is there. Absent and null both mean a state
// without a code, while a code with a missing or mistyped part makes the entire state invalid
// instead of being dropped.
void TestApiEndpoints::sharingState_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("share");
    QTest::addColumn<QString>("codeValue"); // null: no code
    QTest::addColumn<qint64>("codeExpire");

    QTest::newRow("shared with code")
        << QByteArray(R"({"share":true,"code":{"value":"K7P2","expire":1700000600000}})") << true << true
        << QStringLiteral("K7P2") << Q_INT64_C(1700000600000);
    QTest::newRow("shared without code")
        << QByteArray(R"({"share":true})") << true << true << QString() << qint64(0);
    QTest::newRow("code null") << QByteArray(R"({"share":true,"code":null})") << true << true << QString()
                               << qint64(0);
    QTest::newRow("not shared") << QByteArray(R"({"share":false})") << true << false << QString()
                                << qint64(0);
    // A well-formed code doesn't make up for the missing share flag.
    QTest::newRow("share missing") << QByteArray(R"({"code":{"value":"K","expire":1}})") << false << false
                                   << QString() << qint64(0);
    QTest::newRow("share is text") << QByteArray(R"({"share":"true"})") << false << false << QString()
                                   << qint64(0);
    QTest::newRow("code value missing")
        << QByteArray(R"({"share":true,"code":{"expire":1}})") << false << false << QString() << qint64(0);
    QTest::newRow("code expire is text") << QByteArray(R"({"share":true,"code":{"value":"K","expire":"1"}})")
                                         << false << false << QString() << qint64(0);
    QTest::newRow("code is text") << QByteArray(R"({"share":true,"code":"K7P2"})") << false << false
                                  << QString() << qint64(0);
}

void TestApiEndpoints::sharingState() {
    QFETCH(QByteArray, answer);
    QFETCH(bool, valid);
    QFETCH(bool, share);
    QFETCH(QString, codeValue);
    QFETCH(qint64, codeExpire);

    const auto state = endpoints::SharingState::fromJson(Json::parse(answer.toStdString()));
    QCOMPARE(state.has_value(), valid);
    // In invalid rows the remaining columns are only fillers, so they are not compared.
    if (!valid) {
        return;
    }
    QCOMPARE(state->share, share);
    QCOMPARE(state->code.has_value(), !codeValue.isNull());
    if (state->code) {
        QCOMPARE(state->code->value, codeValue);
        QCOMPARE(state->code->expire, codeExpire);
    }
}

// Both fields are required, and the flag has to be a JSON boolean: the text "false" is refused,
// not converted. An error answer with just a message has neither field and is refused by the same
// rule.
void TestApiEndpoints::joinCheck_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("required");
    QTest::addColumn<QString>("icon");

    QTest::newRow("own password required")
        << QByteArray(R"({"own_password_required":true,"icon":"star_border"})") << true << true
        << QStringLiteral("star_border");
    QTest::newRow("not required") << QByteArray(R"({"own_password_required":false,"icon":"vpn_key"})") << true
                                  << false << QStringLiteral("vpn_key");
    QTest::newRow("icon missing") << QByteArray(R"({"own_password_required":false})") << false << false
                                  << QString();
    QTest::newRow("flag is text") << QByteArray(R"({"own_password_required":"false","icon":"vpn_key"})")
                                  << false << false << QString();
    QTest::newRow("error answer") << QByteArray(R"({"message":"Unknown code"})") << false << false
                                  << QString();
}

void TestApiEndpoints::joinCheck() {
    QFETCH(QByteArray, answer);
    QFETCH(bool, valid);
    QFETCH(bool, required);
    QFETCH(QString, icon);

    const auto check = endpoints::JoinCheck::fromJson(Json::parse(answer.toStdString()));
    QCOMPARE(check.has_value(), valid);
    if (check) {
        QCOMPARE(check->ownPasswordRequired, required);
        QCOMPARE(check->icon, icon);
    }
}

void TestApiEndpoints::vaultLists_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QStringList>("ids"); // own ids, then share ids

    // The two samples differ in what makes a vault a shared one: shareId and joinedAt are found
    // only in the second. Its shareId and id differ on purpose, s2 against v2, so the ids column
    // shows which of them was read.
    const QByteArray own = R"({"id":"v1","ownerId":"u1","name":"Home","icon":"vpn_key","createdAt":1,)"
                           R"("passwordHash":"","share":false})";
    const QByteArray shared = R"({"shareId":"s2","id":"v2","ownerId":"u2","name":"Team","icon":"lock_open",)"
                              R"("createdAt":1,"joinedAt":2,"passwordHash":"","share":true})";
    QTest::newRow("both lists") << (R"({"vaults":[)" + own + R"(],"vault_shares":[)" + shared + "]}") << true
                                << QStringList{u"v1"_s, u"s2"_s};
    QTest::newRow("both empty") << QByteArray(R"({"vaults":[],"vault_shares":[]})") << true << QStringList{};
    // A missing list is an error and not the same as an empty one, which the row above accepts.
    QTest::newRow("shares missing") << (R"({"vaults":[)" + own + "]}") << false << QStringList{};
    QTest::newRow("vaults not a list")
        << QByteArray(R"({"vaults":{},"vault_shares":[]})") << false << QStringList{};
    // One unreadable element invalidates the whole answer; the bad vault isn't skipped.
    QTest::newRow("a shared vault without joinedAt")
        << QByteArray(R"({"vaults":[],"vault_shares":[{"shareId":"s","id":"v","ownerId":"u","name":"n",)"
                      R"("icon":"vpn_key","createdAt":1,"passwordHash":"","share":true}]})")
        << false << QStringList{};
    QTest::newRow("a list, not an object") << QByteArray("[]") << false << QStringList{};
}

void TestApiEndpoints::vaultLists() {
    QFETCH(QByteArray, answer);
    QFETCH(bool, valid);
    QFETCH(QStringList, ids);

    if (!valid) {
        // Must come before the parse that logs the warning. QTest also fails the row if the
        // message never arrives, so this checks that a refused answer is reported, besides keeping
        // the log quiet.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"^The vault lists could not be read"_s));
    }
    const auto lists = endpoints::VaultLists::fromAnswer(Json::parse(answer.toStdString()));
    QCOMPARE(lists.has_value(), valid);
    if (lists) {
        // Collects the ids of own vaults, then the share ids, so a vault that lands in the wrong
        // list or order changes the result. For the first row it is v1, s2.
        QStringList seen;
        for (const VaultPtr& vault : *lists->vaults) {
            seen << vault->id;
        }
        for (const SharedVaultPtr& vault : *lists->vaultShares) {
            seen << vault->shareId;
        }
        QCOMPARE(seen, ids);
    }
}

// The JSON field password supplies passwordHash. Null and absent both mean no password and give an
// empty text, but a number is refused. Name and icon have no such leeway: missing or null, they
// make the change invalid.
void TestApiEndpoints::vaultChange_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("passwordHash");

    QTest::newRow("with a password") << QByteArray(
                                            R"({"name":"Home","password":"$2b$10$x","icon":"vpn_key"})")
                                     << true << u"$2b$10$x"_s;
    QTest::newRow("password null") << QByteArray(R"({"name":"Home","password":null,"icon":"vpn_key"})")
                                   << true << QString();
    QTest::newRow("password absent") << QByteArray(R"({"name":"Home","icon":"vpn_key"})") << true
                                     << QString();
    QTest::newRow("password a number")
        << QByteArray(R"({"name":"Home","password":1,"icon":"vpn_key"})") << false << QString();
    QTest::newRow("name missing") << QByteArray(R"({"password":null,"icon":"vpn_key"})") << false
                                  << QString();
    QTest::newRow("icon null") << QByteArray(R"({"name":"Home","icon":null})") << false << QString();
}

void TestApiEndpoints::vaultChange() {
    QFETCH(QByteArray, answer);
    QFETCH(bool, valid);
    QFETCH(QString, passwordHash);

    const auto change = endpoints::VaultChange::fromJson(Json::parse(answer.toStdString()));
    QCOMPARE(change.has_value(), valid);
    if (change) {
        QCOMPARE(change->name, u"Home"_s);
        // QString treats null and empty as equal, so this does not tell the two apart.
        QCOMPARE(change->passwordHash, passwordHash);
        QCOMPARE(change->icon, u"vpn_key"_s);
    }
}

// Name, username and password are required; url and notes may be null or absent and then read as
// empty. An optional field of the wrong type still invalidates the change, as the row with a
// number for the notes shows.
void TestApiEndpoints::entryChange_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QStringList>("texts");

    QTest::newRow("all five") << QByteArray(
                                     R"({"name":"n","username":"u","password":"p","url":"w","notes":"x"})")
                              << true << QStringList{u"n"_s, u"u"_s, u"p"_s, u"w"_s, u"x"_s};
    QTest::newRow("url and notes null")
        << QByteArray(R"({"name":"n","username":"u","password":"p","url":null,"notes":null})") << true
        << QStringList{u"n"_s, u"u"_s, u"p"_s, QString(), QString()};
    QTest::newRow("url and notes absent")
        << QByteArray(R"({"name":"n","username":"u","password":"p"})") << true
        << QStringList{u"n"_s, u"u"_s, u"p"_s, QString(), QString()};
    QTest::newRow("password missing")
        << QByteArray(R"({"name":"n","username":"u","url":"w"})") << false << QStringList{};
    QTest::newRow("notes a number") << QByteArray(R"({"name":"n","username":"u","password":"p","notes":3})")
                                    << false << QStringList{};
}

void TestApiEndpoints::entryChange() {
    QFETCH(QByteArray, answer);
    QFETCH(bool, valid);
    QFETCH(QStringList, texts);

    const auto change = endpoints::EntryChange::fromJson(Json::parse(answer.toStdString()));
    QCOMPARE(change.has_value(), valid);
    if (change) {
        // The order here must match the texts column. The extra parentheses keep the macro from
        // splitting the list at its commas.
        QCOMPARE((QStringList{change->name, change->username, change->password, change->url, change->notes}),
                 texts);
    }
}

// Creates a QCoreApplication without a GUI, which gives requests() the event loop it waits on. The
// moc include after it is needed because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestApiEndpoints)
#include "tst_api_endpoints.moc"
