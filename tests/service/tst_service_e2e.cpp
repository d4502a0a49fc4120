/*
 * Starts the real service program once and drives it over HTTP and live channels, the way the
 * client does. The tests share that one process, its data folder and its transport key, so
 * accounts pile up from test to test and each test registers addresses of its own. Who is calling
 * is decided by the global Storage::sessionToken, which use() and the Channel constructor change;
 * a test has to set it again before acting as someone else. Answers and events arrive through the
 * Qt event loop, so waits are polled with a time limit rather than blocked on. Before each test
 * the client's global state is reset, and after each one the process must still be running.
 */
#include "service_process.h"
#include "test_step.h"

#include <core/api.h>
#include <core/api_endpoints.h>
#include <core/app_config.h>
#include <core/app_constants.h>
#include <core/live_channel.h>
#include <core/storage.h>
#include <core/records.h>
#include <memory>
#include <protocol/envelope.h>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <vector>

using namespace tessaly;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

// The real service program on loopback, driven by the core's REST client and live channel.
namespace {

constexpr int startTimeoutMs = 30'000;
// An upper limit, not a delay: the polling waits end as soon as their condition holds.
constexpr int callTimeoutMs = 30'000;
const QString deviceHash = u"6f1c0c2d8e0b4a55b7e3a9d41f2c6e8a0b1d2c3e4f5a6b7c8d9e0f1a2b3c4d5e"_s;
const QString accountPassword = u"e2e account password"_s;

QString toQ(const std::string& text) {
    return QString::fromStdString(text);
}

QString toQ(const Json& json) {
    return QString::fromStdString(json.dump());
}

// A missing key gives an empty string, so a comparison with an empty text passes for a missing
// field as well as for an empty one. A value that is no string throws.
std::string str(const Json& json, const char* key) {
    return json.value(key, std::string());
}

// The service program with its own data folder and transport key file.
class ServiceProcess : public test::ServiceProcess {
public:
    // Fixes the program to the path the build passes in as TESSALY_SERVICE_BINARY; the caller
    // chooses only the data folder and the key file.
    ServiceProcess(QString dataDir, QString keyFile)
        : test::ServiceProcess(QStringLiteral(TESSALY_SERVICE_BINARY), std::move(dataDir),
                               std::move(keyFile)) {}
};

// Has no device, because the accounts here all act from the one set in Storage::deviceHash.
struct Account {
    QString email;
    QString id;
    QString token;
};

struct Received {
    QString event;
    Json data;
};

// A vault's live channel as the detail screen holds it, keeping every event it receives.
class Channel {
public:
    // Sets up the handler and the spies before connect(), so that not even the first signal or
    // event is missed. Construction leaves `token` as the current session token, so a test that
    // goes on as another account has to call use() afterwards.
    Channel(const QString& vaultId, const QString& token) : m_owner(std::make_unique<QObject>()) {
        controller = std::make_unique<WSController>(m_owner.get(), WSController::vaultPath(vaultId));
        // Short delays, so that several reconnects fit well within one wait of a test.
        controller->setReconnectDelays(20ms, 400ms);
        controller->handler = [this](const QString& event, const Json& data) {
            events.push_back({event, data});
        };
        opened = std::make_unique<QSignalSpy>(controller.get(), &WSController::channelOpened);
        closed = std::make_unique<QSignalSpy>(controller.get(), &WSController::channelClosed);
        retries = std::make_unique<QSignalSpy>(controller.get(), &WSController::reconnectScheduled);
        // The handshake takes the token that is current when the connection opens.
        Storage::sessionToken = token;
        controller->connect();
    }
    // Disconnects while `events` still exists: the handler writes into it, and it is the first
    // member to be destroyed.
    ~Channel() { controller->disconnect(); }

    // The handler holds `this`, so a copy would have its events written into the original.
    // Declaring these two also rules out moving.
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    QStringList names() const {
        QStringList out;
        for (const auto& e : events) {
            out << e.event;
        }
        return out;
    }

    // Declared before the controller, so it is destroyed after it and the controller never
    // outlives the object it was given.
    std::unique_ptr<QObject> m_owner;
    std::unique_ptr<WSController> controller;
    std::unique_ptr<QSignalSpy> opened;
    std::unique_ptr<QSignalSpy> closed;
    std::unique_ptr<QSignalSpy> retries;
    std::vector<Received> events;
};

} // namespace

class TestServiceE2e : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    // Qt Test runs the slots in the order declared here, all against the same process.
    void accounts();
    void rateLimit();
    void vaultsSharingAndLiveEvents();
    void refusalsOverTheWire();
    void malformedInputsKeepServing();
    void restartKeepsDataAndChannelResyncs();
    void logoutEndsThatSessionsChannels();

private:
    APIResponse await(const QFuture<APIResponse>& future);
    void registerAccount(const QString& email, Account& out);
    void use(const Account& account);
    void expectServing(const Account& account);
    // A request made by hand, for what the client would never send.
    void raw(const QByteArray& method, const QString& path, const QByteArray& body, int& status,
             std::optional<Json>& opened);

    // Holds the key file and the data folder. It is declared before m_service, so the process
    // object is gone before the folder is removed.
    QTemporaryDir m_dir;
    protocol::Bytes m_key;
    QString m_keyText;
    std::unique_ptr<ServiceProcess> m_service;
    QNetworkAccessManager* m_raw = nullptr;
};

// Makes a new random key for this run and gives the same base64 text to both sides: to the service
// through the key file, to the client through m_keyText in init(). If this slot fails, Qt Test
// runs none of the tests.
void TestServiceE2e::initTestCase() {
    QVERIFY(m_dir.isValid());
    m_key = protocol::randomBytes(protocol::transportKeySize);
    m_keyText = toQ(protocol::base64Encode(m_key));
    QFile keyFile(m_dir.filePath(u"transport.key"_s));
    QVERIFY(keyFile.open(QIODevice::WriteOnly));
    keyFile.write(m_keyText.toLatin1() + '\n');
    // Closed before the service starts, so that the key has left the write buffer when the program
    // reads the file.
    keyFile.close();
    m_service = std::make_unique<ServiceProcess>(m_dir.filePath(u"data"_s), keyFile.fileName());
    QVERIFY2(m_service->start(), m_service->output().constData());
    m_raw = new QNetworkAccessManager(this);
}

// Runs before each test and undoes what the last one left in the client's globals, even if that
// test stopped halfway: token, device, locale and configuration. The port comes from the running
// process, since it is not fixed.
void TestServiceE2e::init() {
    API::reset();
    AppConfig config;
    config.serviceBaseUrl = u"http://127.0.0.1:"_s + QString::number(m_service->port());
    config.transportKey = m_keyText;
    AppConfig::setCurrent(config);
    AppConstants::reset();
    Storage::deviceHash = deviceHash;
    Storage::sessionToken.reset();
}

void TestServiceE2e::cleanup() {
    Storage::sessionToken.reset();
    AppConstants::reset();
    // Ties a crash of the service to the test that caused it, instead of to the next one.
    QVERIFY2(m_service->running(), m_service->output().constData());
}

void TestServiceE2e::cleanupTestCase() {
    Storage::deviceHash.clear();
    AppConfig::setCurrent({});
    // Null when initTestCase() failed before it got to the process; this slot runs even then.
    if (m_service) {
        QVERIFY(m_service->stop());
        // The access log names method, path and status, never a token or a password.
        const QByteArray log = m_service->output();
        // Proves that the output holds the access log at all. Without it, the two checks below
        // would pass on an empty text. They cover the calls of all tests, since the process ran
        // through them.
        QVERIFY(log.contains("POST /auth/login"));
        QVERIFY(!log.contains(accountPassword.toUtf8()));
        QVERIFY(!log.contains("Bearer"));
    }
}

// Keeps the event loop running while it waits, which the client needs to receive its answer. On a
// timeout it returns code 0, which is no HTTP status, so the caller's check of the code fails.
APIResponse TestServiceE2e::await(const QFuture<APIResponse>& future) {
    if (!QTest::qWaitFor([&future] { return future.isFinished(); }, callTimeoutMs)) {
        return APIResponse{0, Json::object()};
    }
    return future.result();
}

void TestServiceE2e::use(const Account& account) {
    Storage::sessionToken = account.token;
}

// Email and id come from the answer, not from the arguments, so they are in the form the service
// stores. The caller still picks the session with use().
void TestServiceE2e::registerAccount(const QString& email, Account& out) {
    const APIResponse answer = await(endpoints::registerAccount(email, accountPassword, accountPassword));
    QVERIFY2(answer.code == 201, qPrintable(answer.toString()));
    const auto token = endpoints::tokenFromAnswer(answer.data);
    const auto user = endpoints::UserInfo::fromAnswer(answer.data);
    QVERIFY(token && user);
    out = Account{user->email, user->id, *token};
}

// Shows that the service answers and that the account's session is alive. It leaves that account
// as the current one.
void TestServiceE2e::expectServing(const Account& account) {
    use(account);
    const APIResponse check = await(endpoints::checkSession());
    QVERIFY2(check.code == 200, qPrintable(check.toString()));
}

// Sends the body exactly as given, without sealing it and without a session token. The answer must
// be sealed all the same, refusals included, and `opened` gets its content.
void TestServiceE2e::raw(const QByteArray& method, const QString& path, const QByteArray& body, int& status,
                         std::optional<Json>& opened) {
    QNetworkRequest request(QUrl(u"http://127.0.0.1:"_s + QString::number(m_service->port()) + u'/' + path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/x-www-form-urlencoded"));
    request.setRawHeader("X-User-Locale", "EN_en");
    request.setRawHeader("X-Device-ID-HASH", deviceHash.toUtf8());
    QNetworkReply* reply = m_raw->sendCustomRequest(request, method, body);
    QVERIFY(QTest::qWaitFor([reply] { return reply->isFinished(); }, callTimeoutMs));
    status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray text = reply->readAll();
    reply->deleteLater();
    // Cleared before the checks below, so that a failure cannot leave the caller with the content
    // of an earlier answer.
    opened.reset();
    // The last argument turns exceptions off: text that is no JSON gives a discarded value, which
    // is_object() then rejects with the text as the message.
    const Json answer = Json::parse(text.toStdString(), nullptr, false);
    QVERIFY2(answer.is_object() && answer.contains("encrypted"), text.constData());
    opened = protocol::openReceivedForm(m_key, answer["encrypted"]);
}

void TestServiceE2e::accounts() {
    Account ann;
    STEP(registerAccount(u"  Ann@E2E.example "_s, ann));
    // Registered with spaces around it and capitals in it; the service trims and lowercases.
    QCOMPARE(ann.email, u"ann@e2e.example"_s);

    APIResponse answer =
        await(endpoints::registerAccount(u"ann@e2e.example"_s, accountPassword, accountPassword));
    QCOMPARE(answer.code, 409);
    QCOMPARE(toQ(str(answer.data, "target")), u"email"_s);

    answer = await(endpoints::login(u"ann@e2e.example"_s, u"wrong password"_s));
    QCOMPARE(answer.code, 401);
    QCOMPARE(toQ(str(answer.data, "target")), u"password"_s);
    // An unknown address must get the very same answer as a wrong password, down to the body, so
    // that login does not tell which addresses have an account.
    const APIResponse unknown = await(endpoints::login(u"nobody@e2e.example"_s, u"wrong password"_s));
    QCOMPARE(unknown.code, 401);
    QCOMPARE(toQ(unknown.data), toQ(answer.data));

    AppConstants::selectedLocale = AppLocale{u"DE"_s, u"de"_s};
    answer = await(endpoints::login(u"ann@e2e.example"_s, u"wrong password"_s));
    QCOMPARE(toQ(str(answer.data, "message")), u"E-Mail-Adresse oder Passwort ist falsch."_s);
    AppConstants::reset();

    // Only two wrong guesses were made for this account so far, one fewer than rateLimit() makes
    // before it is turned away, so the right password still works.
    answer = await(endpoints::login(u"ann@e2e.example"_s, accountPassword));
    QCOMPARE(answer.code, 200);
    const auto token = endpoints::tokenFromAnswer(answer.data);
    // A second login opens a session of its own beside the one from the registration. The end of
    // this test relies on having both.
    QVERIFY(token && *token != ann.token);
    QCOMPARE(endpoints::UserInfo::fromAnswer(answer.data)->id, ann.id);

    use(ann);
    answer = await(endpoints::checkSession());
    QCOMPARE(answer.code, 200);
    QCOMPARE(endpoints::UserInfo::fromAnswer(answer.data)->email, u"ann@e2e.example"_s);
    // A token is bound to the device it was issued for.
    Storage::deviceHash = u"0000"_s;
    QCOMPARE(await(endpoints::checkSession()).code, 401);
    // Put back for the calls that follow. If the check above fails and leaves the test, init()
    // does it.
    Storage::deviceHash = deviceHash;

    answer = await(endpoints::logout());
    QCOMPARE(answer.code, 200);
    QCOMPARE(toQ(answer.data), u"{}"_s);
    QCOMPARE(await(endpoints::checkSession()).code, 401);
    // The logout ended only the session it was sent with; the one from the later login goes on.
    Storage::sessionToken = *token;
    QCOMPARE(await(endpoints::checkSession()).code, 200);
}

// Three wrong passwords are each answered with 401, and the fourth attempt gets 429 although its
// password is right. The account is used in no other test, so the block gets in nobody's way.
void TestServiceE2e::rateLimit() {
    Account eve;
    STEP(registerAccount(u"eve@e2e.example"_s, eve));
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(await(endpoints::login(eve.email, u"guess "_s + QString::number(i))).code, 401);
    }
    // The next attempt from this address has to wait, whatever the password.
    const APIResponse blocked = await(endpoints::login(eve.email, accountPassword));
    QCOMPARE(blocked.code, 429);
    QCOMPARE(toQ(str(blocked.data, "target")), u"password"_s);
    QVERIFY(!str(blocked.data, "message").empty());
    // The account itself is untouched: its session still works.
    STEP(expectServing(eve));
}

// Ann owns the vault, Bob joins it and Cat stays outside. The test follows one vault from its
// creation through sharing, joining and live events to its deletion, and each part builds on the
// state the one before left.
void TestServiceE2e::vaultsSharingAndLiveEvents() {
    Account ann;
    Account bob;
    Account cat;
    STEP(registerAccount(u"ann.live@e2e.example"_s, ann));
    STEP(registerAccount(u"bob.live@e2e.example"_s, bob));
    STEP(registerAccount(u"cat.live@e2e.example"_s, cat));

    use(ann);
    APIResponse answer = await(endpoints::createVault(u" Family "_s, u"favorite_border"_s, u"family pw"_s));
    QCOMPARE(answer.code, 201);
    const auto vault = Vault::fromJson(answer.data);
    QCOMPARE(vault->name.value(), u"Family"_s);
    QCOMPARE(vault->ownerId, ann.id);
    const QString vaultId = vault->id;
    answer = await(endpoints::addEntry(vaultId, u"Mail"_s, u"ann"_s, u"pw 1"_s, QString(), QString()));
    QCOMPARE(answer.code, 201);
    QCOMPARE(toQ(str(answer.data, "url")), QString());

    answer = await(endpoints::putShare(vaultId, true));
    QCOMPARE(answer.code, 200);
    const auto sharing = endpoints::SharingState::fromJson(answer.data);
    QVERIFY(sharing && sharing->share && sharing->code);
    // Kept because it is used three times: in Bob's two attempts and in Cat's, which has to fail.
    const QString sharePassword = sharing->code->value;

    use(bob);
    answer = await(endpoints::checkJoin(vaultId));
    QCOMPARE(answer.code, 200);
    const auto check = endpoints::JoinCheck::fromJson(answer.data);
    QVERIFY(check && check->ownPasswordRequired);
    QCOMPARE(check->icon, u"favorite_border"_s);
    // Ann gave the vault a password, so Bob has to choose one of his own. This refusal must not
    // use up the share password: the next call joins with the same one.
    answer = await(endpoints::join(vaultId, sharePassword, QString(), QString()));
    QCOMPARE(answer.code, 400);
    QCOMPARE(toQ(str(answer.data, "target")), u"own_password"_s);
    answer = await(endpoints::join(vaultId, sharePassword, u"bob pw"_s, QString()));
    QCOMPARE(answer.code, 201);
    // Bob is a member by now, so asking to join again is a conflict.
    QCOMPARE(await(endpoints::checkJoin(vaultId)).code, 409);

    use(cat);
    // Bob's join has used the share password up, so the same text is now refused for Cat.
    answer = await(endpoints::join(vaultId, sharePassword, u"cat pw"_s, QString()));
    QCOMPARE(answer.code, 400);
    QCOMPARE(toQ(str(answer.data, "target")), u"singleuse_password"_s);

    use(bob);
    answer = await(endpoints::fetchVaults());
    QCOMPARE(answer.code, 200);
    QCOMPARE(answer.data["vault_shares"].size(), std::size_t{1});
    const auto shared = SharedVault::fromJson(answer.data["vault_shares"][0]);
    QCOMPARE(shared->id, vaultId);
    QCOMPARE(shared->entries.value()->size(), std::size_t{1});
    QVERIFY(!shared->vaultPassword.isEmpty());

    // Both sessions open the vault; each is greeted with "sync".
    Channel annChannel(vaultId, ann.token);
    Channel bobChannel(vaultId, bob.token);
    QTRY_COMPARE_WITH_TIMEOUT(annChannel.names(), QStringList{u"sync"_s}, callTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(bobChannel.names(), QStringList{u"sync"_s}, callTimeoutMs);
    QCOMPARE(toQ(bobChannel.events[0].data["name"].get<std::string>()), u"Family"_s);
    QCOMPARE(bobChannel.events[0].data["entries"].size(), std::size_t{1});
    // A stranger's handshake is refused.
    Channel catChannel(vaultId, cat.token);
    // A second scheduled retry means that the first handshake and one reconnect have both failed,
    // so the refusal is not just a slow connection.
    QTRY_VERIFY_WITH_TIMEOUT(catChannel.retries->size() >= 2, callTimeoutMs);
    QCOMPARE(catChannel.opened->size(), 0);
    // Has to stop before use(ann): a reconnect takes the token current at that moment, and with
    // Ann's it would be let in.
    catChannel.controller->disconnect();

    // Ann adds: Bob hears of it, Ann (who has the answer already) does not.
    use(ann);
    answer = await(
        endpoints::addEntry(vaultId, u"Bank"_s, u"ann.b"_s, u"pw 2"_s, u"https://bank.example"_s, QString()));
    QCOMPARE(answer.code, 201);
    const std::string bankId = str(answer.data, "id");
    QTRY_COMPARE_WITH_TIMEOUT(bobChannel.names(), (QStringList{u"sync"_s, u"entry-add"_s}), callTimeoutMs);
    // The event carries the same entry, field by field, that Ann got as her answer.
    QCOMPARE(toQ(bobChannel.events[1].data), toQ(answer.data));

    use(bob);
    // The removal marker empties the url the entry was created with; the password and the notes
    // get new values.
    answer = await(endpoints::patchEntry(vaultId, toQ(bankId), QString(), QString(), u"pw 3"_s,
                                         QString::fromLatin1(endpoints::removalMarker), u"note"_s));
    QCOMPARE(answer.code, 200);
    // The whole list is compared, so this also proves that Ann was not told of her own addition:
    // an "entry-add" would stand before the update.
    QTRY_COMPARE_WITH_TIMEOUT(annChannel.names(), (QStringList{u"sync"_s, u"entry-update"_s}), callTimeoutMs);
    const Json update = annChannel.events[1].data;
    QCOMPARE(toQ(str(update, "id")), toQ(bankId));
    QCOMPARE(toQ(str(update, "password")), u"pw 3"_s);
    QCOMPARE(toQ(str(update, "url")), QString());
    QCOMPARE(toQ(str(update, "notes")), u"note"_s);

    use(ann);
    QCOMPARE(await(endpoints::patchVault(vaultId, u"Family 2"_s, QString(), QString(), false)).code, 200);
    use(bob);
    QCOMPARE(await(endpoints::deleteEntry(vaultId, toQ(bankId))).code, 200);
    // The two lists mirror each other: Ann sees Bob's update and deletion but not her own rename,
    // Bob sees Ann's addition and rename but not his own changes.
    QTRY_COMPARE_WITH_TIMEOUT(annChannel.names(),
                              (QStringList{u"sync"_s, u"entry-update"_s, u"entry-delete"_s}), callTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(bobChannel.names(), (QStringList{u"sync"_s, u"entry-add"_s, u"name"_s}),
                              callTimeoutMs);
    // These events carry only what changed: a rename the new value, a deletion the id of the
    // entry.
    QCOMPARE(toQ(bobChannel.events[2].data), u"{\"value\":\"Family 2\"}"_s);
    QCOMPARE(toQ(annChannel.events[2].data), toQ(Json{{"id", bankId}}));

    // Deleting the vault closes its channels, and they cannot come back.
    use(ann);
    QCOMPARE(await(endpoints::deleteVault(vaultId)).code, 200);
    QTRY_VERIFY_WITH_TIMEOUT(bobChannel.closed->size() >= 1 && annChannel.closed->size() >= 1, callTimeoutMs);
    // Taken after the close, so that any later successful open would raise the count. The wait for
    // retries below gives the channel time to try before the count is compared.
    const qsizetype bobOpened = bobChannel.opened->size();
    QTRY_VERIFY_WITH_TIMEOUT(bobChannel.retries->size() >= 2, callTimeoutMs);
    QCOMPARE(bobChannel.opened->size(), bobOpened);
    use(bob);
    // Bob's membership went with the vault, so his list of shares is empty again.
    answer = await(endpoints::fetchVaults());
    QCOMPARE(answer.data["vault_shares"].size(), std::size_t{0});
}

// Refusals made through the real client. Each one checks the status and, where a form field is to
// blame, the target that names the field.
void TestServiceE2e::refusalsOverTheWire() {
    Account dan;
    STEP(registerAccount(u"dan@e2e.example"_s, dan));
    use(dan);
    // A typed code with a slash and a question mark stays one segment: the join resource of
    // that (unknown) code.
    APIResponse answer = await(endpoints::checkJoin(u" a/b?c "_s));
    QCOMPARE(answer.code, 404);
    // The target shows that the join resource itself answered, not a lookup that failed on a path
    // split in two.
    QCOMPARE(toQ(str(answer.data, "target")), u"joinCode"_s);
    // An id in the right form that belongs to no vault.
    answer = await(endpoints::patchVault(u"00000000-0000-4000-8000-000000000000"_s, u"x"_s, QString(),
                                         QString(), false));
    QCOMPARE(answer.code, 404);
    answer = await(endpoints::createVault(u"V"_s, u"no_such_icon"_s, QString()));
    QCOMPARE(answer.code, 400);
    QCOMPARE(toQ(str(answer.data, "target")), u"icon"_s);
    Storage::sessionToken.reset();
    QCOMPARE(await(endpoints::fetchVaults()).code, 401);
}

// Sends what the client never would, from a broken form to plain garbage, and checks again and
// again that an ordinary session still gets its answer.
void TestServiceE2e::malformedInputsKeepServing() {
    Account fay;
    STEP(registerAccount(u"fay@e2e.example"_s, fay));

    int status = 0;
    std::optional<Json> opened;
    STEP(raw("POST", u"auth/login"_s, "this is no form", status, opened));
    QCOMPARE(status, 400);
    QVERIFY(opened && opened->contains("message"));
    STEP(expectServing(fay));

    // A well-formed envelope under another key.
    const auto otherKey = protocol::randomBytes(protocol::transportKeySize);
    // Sealed correctly and encoded as a valid form, so that only the key is wrong and the request
    // fails at the decryption, not earlier. The refusal still has to open with the service's own
    // key.
    const Json foreign =
        protocol::sealSentForm(otherKey, Json{{"email", "fay@e2e.example"}, {"password", "x"}});
    const std::string foreignForm = protocol::formEncode({{"ciphertext", str(foreign, "ciphertext")},
                                                          {"iv", str(foreign, "iv")},
                                                          {"tag", str(foreign, "tag")}});
    STEP(raw("POST", u"auth/login"_s, QByteArray::fromStdString(foreignForm), status, opened));
    QCOMPARE(status, 400);
    QVERIFY(opened && opened->contains("message"));
    STEP(expectServing(fay));

    STEP(raw("GET", u"no/such/place"_s, QByteArray(), status, opened));
    QCOMPARE(status, 404);
    QVERIFY(opened && opened->contains("message"));
    // The path exists but takes no GET, so the answer is 405, unlike the 404 for the unknown path
    // above.
    STEP(raw("GET", u"auth/login"_s, QByteArray(), status, opened));
    QCOMPARE(status, 405);
    QVERIFY(opened && opened->contains("message"));

    // 1'048'577 bytes, one more than 1 MiB.
    STEP(raw("POST", u"auth/login"_s, QByteArray(1024 * 1024 + 1, 'a'), status, opened));
    QCOMPARE(status, 413);
    QVERIFY(opened && opened->contains("message"));
    STEP(expectServing(fay));

    // Bytes that are no HTTP at all, and a connection that never says anything.
    QTcpSocket silent;
    silent.connectToHost(u"127.0.0.1"_s, m_service->port());
    QVERIFY(silent.waitForConnected(callTimeoutMs));
    QTcpSocket garbage;
    garbage.connectToHost(u"127.0.0.1"_s, m_service->port());
    QVERIFY(garbage.waitForConnected(callTimeoutMs));
    // The length is given because the data starts with a zero byte, at which a plain C string
    // would end. It counts 3 bytes, 9 for the word with its spaces, 2 more and 4 for the line
    // ends.
    garbage.write(QByteArray("\x00\x01\x02 GARBAGE \xff\xfe\r\n\r\n", 18));
    // Either reaction will do: the service may close the connection or send something back first.
    QTRY_VERIFY_WITH_TIMEOUT(
        garbage.state() == QAbstractSocket::UnconnectedState || garbage.bytesAvailable() > 0, callTimeoutMs);
    STEP(expectServing(fay));
    QCOMPARE(silent.state(), QAbstractSocket::ConnectedState);
}

// Sessions, accounts and entries live in the data folder: a restart keeps them, and a channel
// that was open reconnects by itself and is brought up to date with "sync".
void TestServiceE2e::restartKeepsDataAndChannelResyncs() {
    // Long and unusual texts, so that a hit in the search through the stored files below can come
    // only from this entry.
    const QString entryPassword = u"Zebra-Quartz-entry-password-4711"_s;
    const QString entryUser = u"user-Wolkenkratzer-2931"_s;
    const QString entryUrl = u"https://Leuchtturm-5510.example/login"_s;
    const QString entryNotes = u"notes-Kreuzotter-8842"_s;
    const QString vaultName = u"Vault-Plaintext-Name-1177"_s;

    Account gus;
    STEP(registerAccount(u"gus@e2e.example"_s, gus));
    use(gus);
    APIResponse answer = await(endpoints::createVault(vaultName, u"vpn_key"_s, u"gus vault pw"_s));
    QCOMPARE(answer.code, 201);
    const QString vaultId = toQ(str(answer.data, "id"));
    QCOMPARE(
        await(endpoints::addEntry(vaultId, u"Stored"_s, entryUser, entryPassword, entryUrl, entryNotes)).code,
        201);

    Channel channel(vaultId, gus.token);
    QTRY_COMPARE_WITH_TIMEOUT(channel.names(), QStringList{u"sync"_s}, callTimeoutMs);

    // Remembered because the restart has to use the same port: the open channel reconnects to the
    // address it already has.
    const quint16 port = m_service->port();
    QVERIFY2(m_service->stop(), m_service->output().constData());
    QTRY_VERIFY_WITH_TIMEOUT(channel.closed->size() >= 1, callTimeoutMs);

    // With the service stopped, every file in its data folder is settled: none shows an entry
    // secret. The vault name, which is not sealed, shows that the search would find clear text.
    bool sawVaultName = false;
    int files = 0;
    // Hidden files and subfolders are included, so that side files of the store are searched as
    // well.
    QDirIterator it(m_dir.filePath(u"data"_s), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        ++files;
        // Besides the entry's fields, this covers both passwords and the session token, which must
        // not be stored in clear text either.
        for (const QString& secret : {entryPassword, entryUser, entryUrl, entryNotes, accountPassword,
                                      u"gus vault pw"_s, gus.token}) {
            QVERIFY2(!bytes.contains(secret.toUtf8()), qPrintable(file.fileName()));
        }
        sawVaultName = sawVaultName || bytes.contains(vaultName.toUtf8());
    }
    QVERIFY(files > 0);
    QVERIFY(sawVaultName);

    QVERIFY2(m_service->start(port), m_service->output().constData());
    // The test does nothing to the channel here; the second "sync" comes from its own reconnect.
    QTRY_COMPARE_WITH_TIMEOUT(channel.names(), (QStringList{u"sync"_s, u"sync"_s}), callTimeoutMs);
    const Json sync = channel.events[1].data;
    QCOMPARE(toQ(sync["name"].get<std::string>()), vaultName);
    QCOMPARE(sync["entries"].size(), std::size_t{1});
    QCOMPARE(toQ(str(sync["entries"][0], "password")), entryPassword);

    // The session from before the restart still works, and so does the account.
    use(gus);
    answer = await(endpoints::fetchVaults());
    QCOMPARE(answer.code, 200);
    QCOMPARE(answer.data["vaults"].size(), std::size_t{1});
    const Json entry = answer.data["vaults"][0]["entries"][0];
    QCOMPARE(toQ(str(entry, "username")), entryUser);
    QCOMPARE(toQ(str(entry, "password")), entryPassword);
    QCOMPARE(toQ(str(entry, "url")), entryUrl);
    QCOMPARE(toQ(str(entry, "notes")), entryNotes);
    // The channel's "sync" and the REST answer must describe the entries in the same way, so the
    // client can take its state from either.
    QCOMPARE(toQ(sync["entries"]), toQ(answer.data["vaults"][0]["entries"]));
    QCOMPARE(await(endpoints::login(gus.email, accountPassword)).code, 200);
}

// Supplies main() with a QCoreApplication, so the test runs without a display.
QTEST_GUILESS_MAIN(TestServiceE2e)
// Signing out ends the live channels of that session at once; the same account's other
// sessions keep theirs.
void TestServiceE2e::logoutEndsThatSessionsChannels() {
    // Not the account from rateLimit(), whose logins are blocked there; this test needs two logins
    // that succeed.
    Account eve;
    STEP(registerAccount(u"hal@e2e.example"_s, eve));
    use(eve);
    APIResponse answer = await(endpoints::createVault(u"Eve"_s, u"vpn_key"_s, QString()));
    QCOMPARE(answer.code, 201);
    const QString vaultId = toQ(str(answer.data, "id"));
    // Together with the one from the registration, the account now has three sessions: one signs
    // out, one keeps a channel open, and one makes the change.
    QStringList otherTokens;
    for (int i = 0; i < 2; ++i) {
        answer = await(endpoints::login(eve.email, accountPassword));
        QCOMPARE(answer.code, 200);
        otherTokens << *endpoints::tokenFromAnswer(answer.data);
    }

    Channel signedOut(vaultId, eve.token);
    Channel staying(vaultId, otherTokens[0]);
    QTRY_COMPARE_WITH_TIMEOUT(signedOut.names(), QStringList{u"sync"_s}, callTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(staying.names(), QStringList{u"sync"_s}, callTimeoutMs);

    // Needed although the account is the same: the last Channel has left otherTokens[0] current,
    // and the logout would end that session instead.
    use(eve);
    QCOMPARE(await(endpoints::logout()).code, 200);
    QTRY_VERIFY_WITH_TIMEOUT(signedOut.closed->size() >= 1, callTimeoutMs);
    // Its reconnects are refused: the token is gone.
    QTRY_VERIFY_WITH_TIMEOUT(signedOut.retries->size() >= 2, callTimeoutMs);
    // Still the one connection from the start, so none of the reconnects got through.
    QCOMPARE(signedOut.opened->size(), 1);
    // The client's handshake takes whatever token is current, so the signed-out channel must
    // stop retrying before this test switches to another session of the same account.
    signedOut.controller->disconnect();

    // The change comes from the third session, because a session is not told of its own changes.
    // Made with otherTokens[0], it might never show up on the `staying` channel.
    Storage::sessionToken = otherTokens[1];
    QCOMPARE(await(endpoints::addEntry(vaultId, u"Mail"_s, u"eve"_s, u"pw"_s, QString(), QString())).code,
             201);
    QTRY_COMPARE_WITH_TIMEOUT(staying.names(), (QStringList{u"sync"_s, u"entry-add"_s}), callTimeoutMs);
    QCOMPARE(staying.closed->size(), 0);
    QCOMPARE(signedOut.names(), QStringList{u"sync"_s});
}

#include "tst_service_e2e.moc"
