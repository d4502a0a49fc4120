/*
 * Connects WSController to a WsPeer in the same process and checks what the channel sends, what it
 * accepts and when it tries again. init() gives each test a fresh peer and owner and points the
 * global Storage and AppConfig at them; the test then sets up a channel, calls connect() and lets
 * the event loop run. Results are read in three places: the handshakes the peer recorded, the
 * events the handler put into m_received, and the captured log. cleanup() searches that same log
 * for secrets after every test, so each test also checks that nothing leaks into it.
 */
#include "ws_peer.h"

#include <algorithm>
#include <core/app_config.h>
#include <core/json.h>
#include <core/live_channel.h>
#include <core/storage.h>
#include <memory>
#include <protocol/envelope.h>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslKey>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <vector>

using namespace tessaly;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using tessaly::test::WsPeer;

namespace {

// Unusual enough that cleanup() can search the log for these strings without a chance match.
const QString firstToken = QStringLiteral("tok-first-7c1e94d2");
const QString secondToken = QStringLiteral("tok-second-0b3f58aa");
const QString deviceHash = QStringLiteral("devhash-5e8d1f0a9b");
const QString vaultPath = QStringLiteral("vaults/v1");
// Appears in every event's data; must never reach a log line.
const std::string secretValue = "pw-s3cret-value";

struct LogLine {
    QString category;
    QString text;
};
// Filled by the message handler and emptied in init(), so it holds the lines of one test.
QList<LogLine> capturedLog;
QtMessageHandler previousHandler = nullptr;

// Keeps a copy and passes the message on, so that normal test output continues. It must not log
// anything itself, or it would call itself again. The category can be null.
void captureMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    capturedLog.append({QString::fromLatin1(context.category ? context.category : ""), message});
    if (previousHandler) {
        previousHandler(type, context, message);
    }
}

// The channel's own lines without their prefix, in the order they were logged; tests compare them
// as whole texts.
QStringList channelLines() {
    QStringList lines;
    const QString prefix = QStringLiteral("[WSController] ");
    for (const auto& line : std::as_const(capturedLog)) {
        if (line.text.startsWith(prefix)) {
            lines.append(line.text.mid(prefix.size()));
        }
    }
    return lines;
}

// Counts lines equal to the text; the variant below also accepts lines that go on after it.
qsizetype countLines(const QString& text) {
    const QStringList lines = channelLines();
    return std::count(lines.cbegin(), lines.cend(), text);
}

qsizetype countLinesStartingWith(const QString& start) {
    const QStringList lines = channelLines();
    return std::count_if(lines.cbegin(), lines.cend(), [&](const QString& l) { return l.startsWith(start); });
}

struct Received {
    QString name;
    Json data;
};

QString textOf(const Json& json) {
    return toQString(json.dump());
}

// A message as the service sends it. Received and sent envelopes differ in form, and the channel
// accepts the received one alone; badMessagesDropped_data tries the other.
QString sealedMessage(const protocol::Bytes& key, const Json& event) {
    return textOf(Json{{"encrypted", protocol::sealReceivedForm(key, event)}});
}

// The name is Json and not a string, so that tests can also send a number or a boolean as the
// event.
Json eventObject(const Json& name, Json data) {
    return Json{{"event", name}, {"data", std::move(data)}};
}

// The form the configuration holds the key in, and so the form cleanup() looks for in the log.
QString keyText(const protocol::Bytes& key) {
    return toQString(protocol::base64Encode(key));
}

} // namespace

class TestLiveChannel : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void channelUrl_data();
    void channelUrl();
    void handshakeHeaders();
    void encodedVaultIdStaysOneSegment();
    void eventNamesLowerCased_data();
    void eventNamesLowerCased();
    void badMessagesDropped_data();
    void badMessagesDropped();
    void messageBeforeHandlerOnlyLogged();
    void disconnectStopsForGood();
    void ownerDestroyedStopsForGood_data();
    void ownerDestroyedStopsForGood();
    void serviceCloseReconnectsWithFreshHeaders();
    void failedAttemptsBackOff_data();
    void failedAttemptsBackOff();
    void handshakeClosedUnansweredIsSentOnce();
    void unusableServiceAddress();
    void secureChannel_data();
    void secureChannel();

private:
    void useServiceBase(const QString& baseUrl, const QString& caFile = {});
    std::unique_ptr<WSController> makeChannel(const QString& path = vaultPath);
    bool waitConnected(WSController& channel, int peerConnections = 1);
    QString validMessage(const std::string& name = "entry-delete") const;

    protocol::Bytes m_key;
    // Never configured for the channel; it seals the message that the channel must be unable to
    // open.
    protocol::Bytes m_otherKey;
    // The object on whose behalf the channel runs. Destroying it has to stop the channel, whether
    // or not it is also the parent.
    std::unique_ptr<QObject> m_owner;
    std::unique_ptr<WsPeer> m_peer;
    std::vector<Received> m_received;
};

void TestLiveChannel::initTestCase() {
    // Installed once for the whole run; the handler that was there before keeps receiving every
    // message.
    previousHandler = qInstallMessageHandler(captureMessage);
    m_key = protocol::randomBytes(protocol::transportKeySize);
    m_otherKey = protocol::randomBytes(protocol::transportKeySize);
}

void TestLiveChannel::init() {
    capturedLog.clear();
    m_received.clear();
    Storage::sessionToken = firstToken;
    Storage::deviceHash = deviceHash;
    m_owner = std::make_unique<QObject>();
    m_peer = std::make_unique<WsPeer>();
    QVERIFY(m_peer->listen());
    // Comes after listen(), because the address contains the port the peer was given.
    useServiceBase(m_peer->baseUrl());
}

void TestLiveChannel::cleanup() {
    // The owner goes first, which stops channels that depend on it, then the peer. The search
    // follows, so lines logged during shutdown are covered too.
    m_owner.reset();
    m_peer.reset();
    const QStringList secrets{firstToken, secondToken, deviceHash, keyText(m_key), toQString(secretValue)};
    for (const auto& line : std::as_const(capturedLog)) {
        for (const auto& secret : secrets) {
            // The message leaves the line out, since printing it would put the secret into the
            // test output.
            QVERIFY2(!line.text.contains(secret), qPrintable(QStringLiteral("a log line carries a secret")));
        }
    }
    Storage::sessionToken.reset();
    Storage::deviceHash.clear();
    AppConfig::setCurrent({});
}

// Replaces the whole configuration, so a test that changes the address passes through here to keep
// the key. An empty caFile names no extra CA.
void TestLiveChannel::useServiceBase(const QString& baseUrl, const QString& caFile) {
    AppConfig config;
    config.serviceBaseUrl = baseUrl;
    config.transportKey = keyText(m_key);
    config.caCertificates = caFile;
    AppConfig::setCurrent(config);
}

std::unique_ptr<WSController> TestLiveChannel::makeChannel(const QString& path) {
    auto channel = std::make_unique<WSController>(m_owner.get(), path);
    return channel;
}

// Waits for both ends: the client may consider itself connected before the peer has counted the
// connection, and a message sent in between could miss it. False after qWaitFor's default of five
// seconds.
bool TestLiveChannel::waitConnected(WSController& channel, int peerConnections) {
    return QTest::qWaitFor([&] {
        return channel.state() == WSController::State::Connected &&
               m_peer->openConnectionCount() == peerConnections;
    });
}

QString TestLiveChannel::validMessage(const std::string& name) const {
    // The data includes the secret value, which gives the search in cleanup() something to find if
    // the channel ever logs it.
    return sealedMessage(m_key, eventObject(name, Json{{"id", "e-1"}, {"password", secretValue}}));
}

void TestLiveChannel::channelUrl_data() {
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("expected"); // empty: no usable URL

    QTest::newRow("https gives wss") << u"https://vault.example"_s << vaultPath
                                     << QByteArray("wss://vault.example/vaults/v1");
    QTest::newRow("http gives ws") << u"http://127.0.0.1:8080"_s << vaultPath
                                   << QByteArray("ws://127.0.0.1:8080/vaults/v1");
    QTest::newRow("scheme in capitals")
        << u"HTTPS://vault.example"_s << vaultPath << QByteArray("wss://vault.example/vaults/v1");
    // The base's own path stays in front of the channel's path.
    QTest::newRow("base with a path")
        << u"https://vault.example/api"_s << vaultPath << QByteArray("wss://vault.example/api/vaults/v1");
    // The slash, space, question mark, hash and percent sign inside the id are all encoded; the
    // percent sign becomes %25, so decoding once gives the id back.
    QTest::newRow("encoded segment kept")
        << u"https://vault.example"_s << WSController::vaultPath(u"a/b c?d#e%f"_s)
        << QByteArray("wss://vault.example/vaults/a%2Fb%20c%3Fd%23e%25f");
    // This row and the following ones have no http or https scheme, or no host.
    QTest::newRow("no scheme") << u"vault.example"_s << vaultPath << QByteArray();
    QTest::newRow("other scheme") << u"ftp://vault.example"_s << vaultPath << QByteArray();
    QTest::newRow("scheme only") << u"https://"_s << vaultPath << QByteArray();
    QTest::newRow("empty") << QString() << vaultPath << QByteArray();
}

void TestLiveChannel::channelUrl() {
    QFETCH(QString, base);
    QFETCH(QString, path);
    QFETCH(QByteArray, expected);

    const QUrl url = WSController::channelUrl(base, path);
    if (expected.isEmpty()) {
        // An unusable base has to give an invalid URL, not a partly filled one.
        QVERIFY(!url.isValid());
    } else {
        QCOMPARE(url.toEncoded(), expected);
    }
}

void TestLiveChannel::handshakeHeaders() {
    auto channel = makeChannel();
    channel->connect();
    QVERIFY(waitConnected(*channel));

    QCOMPARE(m_peer->handshakes().size(), 1);
    const auto& handshake = m_peer->handshakes().first();
    QCOMPARE(handshake.method, QByteArray("GET"));
    QCOMPARE(handshake.target, QByteArray("/vaults/v1"));

    const QList<QByteArray> names = handshake.names();
    // The search is case-sensitive, so a header in another spelling counts as missing even though
    // HTTP itself would treat it as the same.
    const qsizetype auth = names.indexOf(QByteArray("Authentication"));
    const qsizetype device = names.indexOf(QByteArray("X-Device-Id-Hash"));
    QVERIFY2(auth >= 0, "Authentication header missing or misspelt");
    QVERIFY2(device >= 0, "X-Device-Id-Hash header missing or misspelt");
    // The order of the two headers is part of what is checked, not just their presence.
    QVERIFY(auth < device);
    QCOMPARE(handshake.value("Authentication"), QByteArray("Bearer ") + firstToken.toUtf8());
    QCOMPARE(handshake.value("X-Device-Id-Hash"), deviceHash.toUtf8());
    // The token goes into Authentication alone; the usual Authorization header must not appear
    // beside it.
    QVERIFY(!handshake.has("Authorization"));
    QVERIFY(!handshake.has("X-User-Locale"));
    QVERIFY(!handshake.has("Sec-WebSocket-Protocol"));

    QCOMPARE(channelLines().value(0), u"Connecting to Backend: vaults/v1"_s);
    QCOMPARE(countLines(u"Connected!"_s), 1);
}

void TestLiveChannel::encodedVaultIdStaysOneSegment() {
    auto channel = makeChannel(WSController::vaultPath(u"a/b c"_s));
    channel->connect();
    QVERIFY(waitConnected(*channel));
    // A slash sent as it is would turn the id into two path segments and name a different
    // resource.
    QCOMPARE(m_peer->handshakes().first().target, QByteArray("/vaults/a%2Fb%20c"));
}

void TestLiveChannel::eventNamesLowerCased_data() {
    QTest::addColumn<QByteArray>("name"); // JSON text of the event member
    QTest::addColumn<QString>("expected");

    QTest::newRow("capitals") << QByteArray(R"("ENTRY-ADD")") << u"entry-add"_s;
    QTest::newRow("mixed case") << QByteArray(R"("Entry-Update")") << u"entry-update"_s;
    QTest::newRow("lower case") << QByteArray(R"("sync")") << u"sync"_s;
    // Lower-casing has to cover letters beyond ASCII: Ä becomes ä.
    QTest::newRow("non-ASCII") << QByteArray(R"("NAMEÄNDERUNG")") << u"nameänderung"_s;
    QTest::newRow("unknown name") << QByteArray(R"("Some-Other-Event")") << u"some-other-event"_s;
    // A name that is not a string is taken by its JSON text, so 42 arrives as "42".
    QTest::newRow("number") << QByteArray("42") << u"42"_s;
    QTest::newRow("boolean") << QByteArray("true") << u"true"_s;
}

void TestLiveChannel::eventNamesLowerCased() {
    QFETCH(QByteArray, name);
    QFETCH(QString, expected);

    auto channel = makeChannel();
    channel->handler = [this](const QString& n, const Json& d) { m_received.push_back({n, d}); };
    channel->connect();
    QVERIFY(waitConnected(*channel));

    const Json data{{"id", "e-7"}, {"name", "Bank"}, {"password", secretValue}};
    // The column holds JSON text, so parsing gives a string, a number or a boolean as the row
    // wants.
    m_peer->sendText(sealedMessage(m_key, eventObject(Json::parse(name.constData()), data)));
    QTRY_COMPARE(m_received.size(), std::size_t(1));
    QCOMPARE(m_received[0].name, expected);
    // Just the name is lower-cased; the data arrives unchanged, "Bank" with its capital.
    QVERIFY(m_received[0].data == data);
}

void TestLiveChannel::badMessagesDropped_data() {
    QTest::addColumn<QString>("message");

    // A valid event, so in the rows that use it the envelope is what is wrong. The keys exist by
    // now, because initTestCase runs before the data functions.
    const Json good = eventObject("entry-add", Json{{"id", "e-2"}});
    QTest::newRow("not JSON") << u"{\"encrypted\": "_s;
    QTest::newRow("JSON list") << textOf(Json::array({1, 2}));
    QTest::newRow("no encrypted member")
        << textOf(Json{{"envelope", protocol::sealReceivedForm(m_key, good)}});
    QTest::newRow("encrypted is text") << textOf(Json{{"encrypted", "Zm9v"}});
    QTest::newRow("sealed under another key") << sealedMessage(m_otherKey, good);
    // Sealed with the right key, but in the form meant for the other direction.
    QTest::newRow("tag sent as Base64 text")
        << textOf(Json{{"encrypted", protocol::sealSentForm(m_key, good)}});

    Json altered = protocol::sealReceivedForm(m_key, good);
    auto ciphertext = *protocol::base64Decode(altered["ciphertext"].get<std::string>());
    // One flipped bit keeps the length and the Base64 valid, so decryption is the step that has to
    // refuse it.
    ciphertext[0] ^= 0x01;
    altered["ciphertext"] = protocol::base64Encode(ciphertext);
    QTest::newRow("altered ciphertext") << textOf(Json{{"encrypted", altered}});

    // From here on the envelope opens properly and the event inside has the wrong shape.
    QTest::newRow("data is text") << sealedMessage(m_key, eventObject("entry-add", "x"));
    QTest::newRow("data is a list") << sealedMessage(m_key, eventObject("entry-add", Json::array()));
    QTest::newRow("data missing") << sealedMessage(m_key, Json{{"event", "entry-add"}});
    QTest::newRow("event missing") << sealedMessage(m_key, Json{{"data", Json::object()}});
}

void TestLiveChannel::badMessagesDropped() {
    QFETCH(QString, message);

    auto channel = makeChannel();
    channel->handler = [this](const QString& n, const Json& d) { m_received.push_back({n, d}); };
    channel->connect();
    QVERIFY(waitConnected(*channel));

    m_peer->sendText(message);
    // A good message follows on the same connection. Messages arrive in order, so once this one is
    // delivered the bad one has been dealt with and the counts below are final.
    m_peer->sendText(validMessage("entry-delete"));
    QTRY_COMPARE(m_received.size(), std::size_t(1));
    QCOMPARE(m_received[0].name, u"entry-delete"_s);
    QCOMPARE(countLinesStartingWith(u"Dropped a message"_s), 1);
    QCOMPARE(countLinesStartingWith(u"Event: "_s), 1);

    // The channel stayed open on the same connection.
    QCOMPARE(channel->state(), WSController::State::Connected);
    QCOMPARE(m_peer->handshakes().size(), 1);
    // A bad message must cost nothing but itself: no closing and no second handshake.
    QCOMPARE(m_peer->closedConnectionCount(), 0);
}

void TestLiveChannel::messageBeforeHandlerOnlyLogged() {
    auto channel = makeChannel();
    channel->connect();
    QVERIFY(waitConnected(*channel));

    // {"notes":"Grüße"}: 17 characters, 19 UTF-8 bytes.
    m_peer->sendText(sealedMessage(m_key, eventObject("Name", Json{{"notes", "Grüße"}})));
    // 17 and not 19 shows that the size counts characters of the data's compact JSON, not bytes.
    QTRY_COMPARE(countLines(u"Event: name | Size: 17"_s), 1);

    channel->handler = [this](const QString& n, const Json& d) { m_received.push_back({n, d}); };
    m_peer->sendText(validMessage("sync"));
    // Exactly one event: the message that came before there was a handler was not kept for later.
    QTRY_COMPARE(m_received.size(), std::size_t(1));
    QCOMPARE(m_received[0].name, u"sync"_s);
}

void TestLiveChannel::disconnectStopsForGood() {
    auto channel = makeChannel();
    channel->handler = [this](const QString& n, const Json& d) { m_received.push_back({n, d}); };
    // Created before connect(), so no retry can be scheduled unseen.
    QSignalSpy scheduled(channel.get(), &WSController::reconnectScheduled);
    channel->connect();
    QVERIFY(waitConnected(*channel));

    channel->disconnect();
    // Already on its way when the owner let go: must not reach the handler.
    m_peer->sendText(validMessage());
    QTRY_COMPARE(m_peer->closedConnectionCount(), 1);
    // The channel says goodbye with a close frame; it does not just drop the connection.
    QVERIFY(m_peer->lastClosedByClientFrame());
    QTRY_COMPARE(countLines(u"Disconnected!"_s), 1);
    // That nothing happens cannot be waited for, so the test leaves a second in which an unwanted
    // reconnect would show.
    QTest::qWait(1000);
    QCOMPARE(m_peer->handshakes().size(), 1);
    QCOMPARE(scheduled.size(), 0);
    QVERIFY(m_received.empty());
    QCOMPARE(channel->state(), WSController::State::Disconnected);

    // An explicit connect() opens it again.
    channel->connect();
    QVERIFY(waitConnected(*channel));
    QCOMPARE(m_peer->handshakes().size(), 2);
}

void TestLiveChannel::ownerDestroyedStopsForGood_data() {
    QTest::addColumn<bool>("ownerIsParent");
    QTest::newRow("channel is the owner's child") << true;
    QTest::newRow("channel outlives the owner") << false;
}

void TestLiveChannel::ownerDestroyedStopsForGood() {
    QFETCH(bool, ownerIsParent);

    // The owner is always the first argument; the third makes it the parent as well, so that Qt
    // deletes the channel together with it.
    auto* channel = new WSController(m_owner.get(), vaultPath, ownerIsParent ? m_owner.get() : nullptr);
    // Holds the channel only when it has no parent; otherwise it would be deleted twice.
    std::unique_ptr<WSController> survivor(ownerIsParent ? nullptr : channel);
    QPointer<WSController> watch(channel);
    channel->handler = [this](const QString& n, const Json& d) { m_received.push_back({n, d}); };
    channel->connect();
    QVERIFY(waitConnected(*channel));

    // Deletes the channel in the first row. The close frame still has to reach the peer, even
    // though the object that sent it is gone.
    m_owner.reset();
    QTRY_COMPARE(m_peer->closedConnectionCount(), 1);
    QVERIFY(m_peer->lastClosedByClientFrame());
    // The pointer is null exactly when the channel was the owner's child.
    QCOMPARE(watch.isNull(), ownerIsParent);
    QTest::qWait(1000);
    QCOMPARE(m_peer->handshakes().size(), 1);
    QCOMPARE(m_peer->openConnectionCount(), 0);
    if (survivor) {
        QCOMPARE(survivor->state(), WSController::State::Disconnected);
    }
}

void TestLiveChannel::serviceCloseReconnectsWithFreshHeaders() {
    auto channel = makeChannel();
    channel->connect();
    QVERIFY(waitConnected(*channel));

    // Changed while the channel is connected: the next handshake must read the token again and not
    // reuse the one from the first.
    Storage::sessionToken = secondToken;
    m_peer->closeConnections();
    // Waits for the second handshake first, because waitConnected() could still be satisfied by
    // the old connection.
    QTRY_COMPARE(m_peer->handshakes().size(), 2);
    QVERIFY(waitConnected(*channel));

    QCOMPARE(m_peer->handshakes().at(1).target, QByteArray("/vaults/v1"));
    QCOMPARE(m_peer->handshakes().at(1).value("Authentication"),
             QByteArray("Bearer ") + secondToken.toUtf8());
    QCOMPARE(m_peer->handshakes().at(1).value("X-Device-Id-Hash"), deviceHash.toUtf8());

    const QStringList expected{u"Connecting to Backend: vaults/v1"_s, u"Connected!"_s, u"Disconnected!"_s,
                               u"Connecting to Backend: vaults/v1"_s, u"Connected!"_s};
    // The complete list in order, so an extra attempt or a repeated line would also fail.
    QCOMPARE(channelLines(), expected);
}

void TestLiveChannel::failedAttemptsBackOff_data() {
    QTest::addColumn<bool>("refuseHandshakes");
    QTest::newRow("port closed") << false;
    QTest::newRow("handshake refused") << true;
}

void TestLiveChannel::failedAttemptsBackOff() {
    QFETCH(bool, refuseHandshakes);

    auto channel = makeChannel();
    // A small base and cap let the whole sequence pass in well under a second.
    channel->setReconnectDelays(20ms, 160ms);
    QSignalSpy scheduled(channel.get(), &WSController::reconnectScheduled);
    channel->connect();
    QVERIFY(waitConnected(*channel));

    // The obstacle has to be in place before the connection is closed, or the first retry would
    // succeed.
    if (refuseHandshakes) {
        m_peer->setRefuseHandshakes(true);
    } else {
        m_peer->stopListening();
    }
    m_peer->closeConnections();

    // The first pause follows a completed handshake; every failed attempt doubles it up to the cap.
    QTRY_VERIFY(scheduled.size() >= 6);
    QList<int> delays;
    for (qsizetype i = 0; i < 6; ++i) {
        delays.append(scheduled.at(i).at(0).toInt());
    }
    // 20 doubles to 40, 80 and 160; the next step would be 320 and stays at the cap of 160.
    QCOMPARE(delays, (QList<int>{20, 40, 80, 160, 160, 160}));
    if (refuseHandshakes) {
        // One handshake succeeded, and the five failures between the first and the sixth pause
        // each add another: six in all.
        QVERIFY(m_peer->handshakes().size() >= 6);
    }

    // Paused attempts, not a tight loop, yet they keep coming.
    const qsizetype before = countLinesStartingWith(u"Connecting to Backend: "_s);
    QTest::qWait(1000);
    const qsizetype during = countLinesStartingWith(u"Connecting to Backend: "_s) - before;
    // At 160 ms a pause about six attempts fit into the second; the wide range allows for slow
    // machines.
    QVERIFY2(during >= 1 && during <= 20, qPrintable(QString::number(during)));
    QCOMPARE(countLines(u"Connected!"_s), 1);

    if (refuseHandshakes) {
        m_peer->setRefuseHandshakes(false);
    } else {
        // The configured address has not changed, so the peer has to come back on the same port.
        QVERIFY(m_peer->listen());
    }
    QVERIFY(waitConnected(*channel));
    QCOMPARE(countLines(u"Connected!"_s), 2);

    // A completed handshake brings the pause back to the base.
    const qsizetype seen = scheduled.size();
    m_peer->closeConnections();
    // Without the reset this pause would be 160 ms like the last ones.
    QTRY_COMPARE(scheduled.size(), seen + 1);
    QCOMPARE(scheduled.last().at(0).toInt(), 20);
    QVERIFY(waitConnected(*channel));
}

void TestLiveChannel::handshakeClosedUnansweredIsSentOnce() {
    auto channel = makeChannel();
    // The scheduled retry is far away: any further handshake within the test is a resend.
    channel->setReconnectDelays(10s, 10s);
    QSignalSpy scheduled(channel.get(), &WSController::reconnectScheduled);
    m_peer->setCloseHandshakesUnanswered(true);

    channel->connect();
    // The scheduled retry shows that the attempt has ended; after that, 200 ms are left for a
    // resend to appear.
    QTRY_COMPARE(scheduled.size(), 1);
    QTest::qWait(200);
    QCOMPARE(m_peer->handshakes().size(), 1);
    QCOMPARE(channel->state(), WSController::State::Disconnected);

    m_peer->setCloseHandshakesUnanswered(false);
    channel->connect();
    // Gives up after five seconds, less than the 10 s pause, so passing shows that connect() does
    // not wait for the scheduled retry.
    QVERIFY(waitConnected(*channel));
    QCOMPARE(m_peer->handshakes().size(), 2);
}

void TestLiveChannel::unusableServiceAddress() {
    useServiceBase(QString());
    auto channel = makeChannel();
    QSignalSpy scheduled(channel.get(), &WSController::reconnectScheduled);
    channel->connect();
    // An address that cannot be used counts as a failed attempt: the channel keeps trying and does
    // not give up.
    QTRY_COMPARE(scheduled.size(), 1);
    QCOMPARE(countLines(u"Disconnected!"_s), 1);
    QCOMPARE(channel->state(), WSController::State::Disconnected);

    // Once the address is there, the next attempt reaches the service.
    useServiceBase(m_peer->baseUrl());
    // connect() is not called again. The pending retry reads the configuration anew and finds the
    // address.
    QVERIFY(waitConnected(*channel));
}

void TestLiveChannel::secureChannel_data() {
    QTest::addColumn<bool>("trustCa");
    QTest::newRow("service CA configured") << true;
    QTest::newRow("service CA unknown") << false;
}

void TestLiveChannel::secureChannel() {
    QFETCH(bool, trustCa);

    const QString openssl = QStandardPaths::findExecutable(u"openssl"_s);
    if (openssl.isEmpty()) {
        // The certificates are made with the command-line tool; without it the test is skipped,
        // not failed.
        QSKIP("openssl command not found");
    }
    // Holds the keys and certificates and is removed at the end of the test.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    {
        // The inner block closes the file, so its contents are on disk before openssl reads them.
        QFile ext(dir.filePath(u"server.ext"_s));
        QVERIFY(ext.open(QIODevice::WriteOnly));
        ext.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    }
    // A self-signed CA, then a server key with its request, then the CA's signature on that
    // request. Each step uses files written by the one before, so the order is fixed.
    const QList<QStringList> steps{
        {u"req"_s, u"-x509"_s, u"-newkey"_s, u"ec"_s, u"-pkeyopt"_s, u"ec_paramgen_curve:prime256v1"_s,
         u"-nodes"_s, u"-keyout"_s, u"ca.key"_s, u"-out"_s, u"ca.pem"_s, u"-days"_s, u"2"_s, u"-subj"_s,
         u"/CN=Throwaway Test CA"_s, u"-addext"_s, u"basicConstraints=critical,CA:TRUE"_s, u"-addext"_s,
         u"keyUsage=critical,keyCertSign,cRLSign"_s},
        {u"req"_s, u"-newkey"_s, u"ec"_s, u"-pkeyopt"_s, u"ec_paramgen_curve:prime256v1"_s, u"-nodes"_s,
         u"-keyout"_s, u"server.key"_s, u"-out"_s, u"server.csr"_s, u"-subj"_s, u"/CN=127.0.0.1"_s},
        {u"x509"_s, u"-req"_s, u"-in"_s, u"server.csr"_s, u"-CA"_s, u"ca.pem"_s, u"-CAkey"_s, u"ca.key"_s,
         u"-CAcreateserial"_s, u"-out"_s, u"server.pem"_s, u"-days"_s, u"2"_s, u"-extfile"_s,
         u"server.ext"_s},
    };
    for (const auto& arguments : steps) {
        QProcess process;
        process.setWorkingDirectory(dir.path());
        // openssl explains its errors on stderr; merging the channels puts that text into the
        // failure message below.
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(openssl, arguments);
        QVERIFY(process.waitForFinished(30000));
        QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0,
                 process.readAll().constData());
    }

    QFile certFile(dir.filePath(u"server.pem"_s));
    QFile keyFile(dir.filePath(u"server.key"_s));
    QVERIFY(certFile.open(QIODevice::ReadOnly));
    QVERIFY(keyFile.open(QIODevice::ReadOnly));
    QSslConfiguration serverSsl = QSslConfiguration::defaultConfiguration();
    serverSsl.setLocalCertificate(QSslCertificate(&certFile, QSsl::Pem));
    // The key type must match the EC keys made above, or the key loads as null.
    serverSsl.setPrivateKey(QSslKey(&keyFile, QSsl::Ec, QSsl::Pem));
    // Qt reports unreadable certificates and keys as null objects and not as errors, so both are
    // checked before use.
    QVERIFY(!serverSsl.localCertificate().isNull());
    QVERIFY(!serverSsl.privateKey().isNull());
    // The server asks for no client certificate; the check under test is the client's.
    serverSsl.setPeerVerifyMode(QSslSocket::VerifyNone);

    // Takes the place of the plain peer from init(). Scheme and port change with it, so the
    // address is configured again below.
    m_peer = std::make_unique<WsPeer>();
    m_peer->setSslConfiguration(serverSsl);
    QVERIFY(m_peer->listen());
    QVERIFY(m_peer->baseUrl().startsWith(u"https://"_s));
    useServiceBase(m_peer->baseUrl(), trustCa ? dir.filePath(u"ca.pem"_s) : QString());

    auto channel = makeChannel();
    // Short pauses, so the row without a trusted CA sees two failed attempts quickly.
    channel->setReconnectDelays(20ms, 40ms);
    channel->handler = [this](const QString& n, const Json& d) { m_received.push_back({n, d}); };
    QSignalSpy scheduled(channel.get(), &WSController::reconnectScheduled);
    channel->connect();

    if (trustCa) {
        QVERIFY(waitConnected(*channel));
        QCOMPARE(m_peer->handshakes().first().value("Authentication"),
                 QByteArray("Bearer ") + firstToken.toUtf8());
        m_peer->sendText(validMessage("Entry-Add"));
        QTRY_COMPARE(m_received.size(), std::size_t(1));
        QCOMPARE(m_received[0].name, u"entry-add"_s);
    } else {
        // The certificate is not trusted: the attempt fails and is retried, never accepted.
        QTRY_VERIFY(scheduled.size() >= 2);
        // The failure has to be in TLS itself, as seen by the peer; retries alone could have
        // another cause.
        QVERIFY(m_peer->tlsFailureCount() >= 1);
        // No HTTP request reached the peer, and so neither did the token in its header.
        QCOMPARE(m_peer->handshakes().size(), 0);
        QCOMPARE(countLines(u"Connected!"_s), 0);
    }
}

QTEST_GUILESS_MAIN(TestLiveChannel)
#include "tst_live_channel.moc"
