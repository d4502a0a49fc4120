#include "live_probe.h"
#include "transport_fixture.h"

#include <algorithm>
#include <arpa/inet.h>
#include <core/app_config.h>
#include <core/live_channel.h>
#include <core/storage.h>
#include <core/websocket_frames.h>
#include <functional>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <QLoggingCategory>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

// Given to the client through Storage in init() and expected back in the handshake the stub
// records.
const QString deviceHash = u"devhash-91be04d7aa"_s;

// Emptied by init(), so a count covers one test, or one data row, and not the run so far.
QList<QString> capturedLog;
QtMessageHandler previousHandler = nullptr;

void captureMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    capturedLog.append(message);
    if (previousHandler)
        previousHandler(type, context, message);
}

// Compares whole lines, so a message that merely contains the text does not count.
qsizetype countLog(const QString& line) {
    return std::count(capturedLog.cbegin(), capturedLog.cend(), line);
}

using Probe = LiveProbe;

// Each line in extraHeaders has to bring its own CRLF, since the one added at the end is the blank
// line that closes the header. The key can be fixed because the users of this request look at the
// status and never check the accept value derived from it. The target goes in as it is, without
// escaping.
QByteArray upgradeRequest(const QByteArray& target, const QByteArray& extraHeaders) {
    return "GET " + target +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           extraHeaders + "\r\n";
}

// The opcode is the low four bits of the frame's first byte: 1 is text, 8 close, 9 ping, 10 pong.
struct ServerFrame {
    int opcode;
    QByteArray payload;
};

// Takes the whole frames at the front of what a service sent off it: opcode, unmasked length
// (7 bits, or 16 or 64 more), payload.
std::vector<ServerFrame> takeServerFrames(QByteArray& stream) {
    std::vector<ServerFrame> frames;
    // Two bytes are the shortest header. Whatever does not make a whole frame stays in the stream,
    // so the caller can append the next piece and call again.
    while (stream.size() >= 2) {
        const int opcode = std::uint8_t(stream[0]) & 0x0F;
        std::uint64_t length = std::uint8_t(stream[1]) & 0x7F;
        qsizetype at = 2;
        // 126 and 127 are no lengths but say that 2 or 8 length bytes follow. The bytes 81 7E 01
        // 2C start a text frame of 300 bytes whose payload begins at offset 4.
        const int extra = length == 126 ? 2 : length == 127 ? 8 : 0;
        // The length bytes may not have arrived yet. Nothing has been removed so far, so the next
        // call starts again at the same frame.
        if (stream.size() < at + extra)
            break;
        if (extra != 0) {
            // The marker must not leak into the result; the real length is built from zero,
            // highest byte first: 01 2C gives (1 << 8) | 0x2C = 300.
            length = 0;
            for (int i = 0; i < extra; ++i)
                length = (length << 8) | std::uint8_t(stream[at + i]);
            at += extra;
        }
        if (stream.size() < at + qsizetype(length))
            break;
        frames.push_back(ServerFrame{opcode, stream.mid(at, qsizetype(length))});
        // Header and payload go together, and only once the payload has been copied, so the stream
        // begins at a frame's first byte again.
        stream.remove(0, at + qsizetype(length));
    }
    return frames;
}

// Reads a raw channel until the service ends the connection, handing over each whole frame.
// Returns what the last recv() returned: 0 when the service ended it; `stream` keeps the bytes
// of a frame left unfinished.
ssize_t readUntilEnded(int fd, QByteArray& stream, const std::function<void(const ServerFrame&)>& onFrame) {
    ssize_t got = 0;
    do {
        char piece[4096];
        got = ::recv(fd, piece, sizeof piece, 0);
        // recv() returns -1 on an error or when the time runs out. append() would take a negative
        // length as a request to measure the buffer as a C string, so it is raised to 0.
        stream.append(piece, std::max<ssize_t>(got, 0));
        for (const ServerFrame& frame : takeServerFrames(stream))
            onFrame(frame);
    } while (got > 0);
    return got;
}

// The code is the payload's first two bytes, high byte first: 03 E8 is 3 * 256 + 232 = 1000. A
// close without a code gives 0, which is no valid close code and so cannot be mistaken for one.
int closeCodeOf(const ServerFrame& frame) {
    return frame.payload.size() >= 2 ? (std::uint8_t(frame.payload[0]) << 8) | std::uint8_t(frame.payload[1]) : 0;
}

// A client on a plain socket that has completed the handshake for vault "v1"; -1 if it failed.
// Its reads give up after ten seconds.
int rawChannel(quint16 port, const QByteArray& token, int receiveBuffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    // Has to come before connect(), because the window the peer may fill is negotiated from this
    // size while connecting. A small buffer makes the service's writes stall early when the client
    // stops reading.
    if (receiveBuffer != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    // When the time runs out recv() returns -1 and not 0, which is how the tests tell a connection
    // that was left open from one the service ended.
    const timeval patience{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const QByteArray request =
        upgradeRequest("/vaults/v1", "Authentication: Bearer " + token + "\r\nX-Device-Id-Hash: d\r\n");
    QByteArray head;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.constData(), std::size_t(request.size()), 0) == ssize_t(request.size())) {
        char byte = 0;
        // Read byte by byte so as to stop exactly behind the blank line. The service may send the
        // first frame right after it, and a larger read would swallow bytes the caller needs to
        // find the frame borders.
        while (!head.endsWith("\r\n\r\n") && ::recv(fd, &byte, 1, 0) == 1)
            head.append(byte);
    }
    if (!head.startsWith("HTTP/1.1 101")) {
        ::close(fd);
        return -1;
    }
    // The descriptor now belongs to the caller, who has to close it.
    return fd;
}

} // namespace

// init() and cleanup() run around each test and, where a test has a _data function, around each of
// its rows. The helpers are not slots, so QtTest does not take them for tests.
class TestLive : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void syncFirstThenEventsInOrder();
    void concurrentPublishersOneOrderForAll_data();
    void concurrentPublishersOneOrderForAll();
    void noEchoToOriginAndNothingFromOtherVaults();
    void refusedUpgradeAnswers_data();
    void refusedUpgradeAnswers();
    void refusedChannelNeverOpens();
    void numberedEventsOnceInOrder_data();
    void numberedEventsOnceInOrder();
    void catchUpOnAGoneVaultCloses();
    void missingSyncClosesChannel();
    void closeVaultClosesItsChannels();
    void closeSessionClosesOnlyItsChannels();
    void expiredSessionIsClosedNotTold();
    void clientFramesAreAnswered_data();
    void clientFramesAreAnswered();
    void silentClientIsPingedThenDropped();
    void laggingChannelIsClosedWith1013_data();
    void laggingChannelIsClosedWith1013();
    void channelsPerSessionAreCapped();
    void stopEndsChannelsAndConnections();
    void secureChannel();

private:
    // Replaces the running server. Channels that are already open stay with the old one, so a test
    // that needs other limits calls this before it opens any.
    void startServer(const std::function<void(service::ServerConfig&)>& adjust = {},
                     const QString& caFile = {});
    Probe& open(const QString& vaultId, const QString& token);
    // `channels` is the number of channels the vault should have by then, this one included: the
    // second channel on a vault waits for 2.
    bool waitSynced(const Probe& probe, const std::string& vaultId, std::size_t channels);

    // Made once for the whole run and handed to both sides; openAnswer() needs it too.
    protocol::Bytes m_key;
    // Declared before the server, which is built on a reference to it, so it is also destroyed
    // after the server if cleanup() did not get to run.
    std::unique_ptr<StubHandler> m_stub;
    std::unique_ptr<RunningServer> m_server;
    std::unique_ptr<QObject> m_owner;
    // Held by pointer so that the references open() gives out stay good when the vector grows.
    std::vector<std::unique_ptr<Probe>> m_probes;
};

void TestLive::initTestCase() {
    // The earlier handler is kept and called on, so messages still reach the test's normal output.
    previousHandler = qInstallMessageHandler(captureMessage);
    // The channel's diagnostic lines are debug output.
    QLoggingCategory::setFilterRules(u"default.debug=true"_s);
    m_key = protocol::randomBytes(protocol::transportKeySize);
}

void TestLive::init() {
    capturedLog.clear();
    Storage::deviceHash = deviceHash;
    m_stub = std::make_unique<StubHandler>();
    m_owner = std::make_unique<QObject>();
    // A server with the default limits; tests that want others replace it.
    startServer();
}

void TestLive::startServer(const std::function<void(service::ServerConfig&)>& adjust, const QString& caFile) {
    // Without this the new server would be built while the old one still runs on the same stub,
    // since an assignment destroys the old object last.
    m_server.reset();
    m_server = std::make_unique<RunningServer>(*m_stub, m_key, adjust);
    AppConfig config;
    // The port is known only once the server exists, so the client's settings are written after
    // it.
    config.serviceBaseUrl = m_server->baseUrl();
    config.transportKey = keyText(m_key);
    config.caCertificates = caFile;
    AppConfig::setCurrent(config);
}

// The clients go first, so that none is left trying to reconnect to a server that is gone. The
// stub goes last because the server calls into it. The settings and Storage values are global and
// would otherwise carry over into the next test.
void TestLive::cleanup() {
    m_owner.reset();
    m_probes.clear();
    m_server.reset();
    m_stub.reset();
    Storage::sessionToken.reset();
    Storage::deviceHash.clear();
    AppConfig::setCurrent({});
}

Probe& TestLive::open(const QString& vaultId, const QString& token) {
    m_probes.push_back(openLiveProbe(m_owner.get(), vaultId, token));
    return *m_probes.back();
}

bool TestLive::waitSynced(const Probe& probe, const std::string& vaultId, std::size_t channels) {
    // Both sides have to agree: the client has its first message and the hub counts the channel.
    // qWaitFor() runs this thread's event loop, without which the client would not receive
    // anything.
    return QTest::qWaitFor(
        [&] { return !probe.received.empty() && m_server->hub().channelCount(vaultId) == channels; }, 20000);
}

void TestLive::syncFirstThenEventsInOrder() {
    // The slash, the space and the non-ASCII letter have to survive the way through the URL's
    // path; the stub must see the very same id.
    const QString vaultId = u"v/1 ü"_s;
    const std::string id = vaultId.toStdString();
    Probe& probe = open(vaultId, u"tok-a"_s);
    QVERIFY(waitSynced(probe, id, 1));

    const auto handshakes = m_stub->handshakes();
    // Exactly one handshake, so the channel did not get here by way of a failed first attempt.
    QCOMPARE(handshakes.size(), std::size_t{1});
    QCOMPARE(handshakes.front().vaultId, id);
    QCOMPARE(handshakes.front().token, std::optional<std::string>("tok-a"));
    QCOMPARE(handshakes.front().deviceHash, deviceHash.toStdString());

    // The empty last field names no origin, so no channel is left out as the sender.
    for (int i = 0; i < 100; ++i)
        m_server->hub().publish({id, "entry-add", Json{{"i", i}, {"password", "pw-ä"}}, {}});
    // The sync and the 100 events; event i therefore stands at index i + 1.
    QVERIFY(QTest::qWaitFor([&] { return probe.received.size() == 101; }, 20000));

    QCOMPARE(probe.received.front().first, u"sync"_s);
    QCOMPARE(dumped(probe.received.front().second),
             dumped(Json{{"name", "Vault " + id}, {"share", false}, {"entries", Json::array()}}));
    for (int i = 0; i < 100; ++i) {
        QCOMPARE(probe.received[std::size_t(i) + 1].first, u"entry-add"_s);
        QCOMPARE(dumped(probe.received[std::size_t(i) + 1].second),
                 dumped(Json{{"i", i}, {"password", "pw-ä"}}));
    }
    // A second line would mean that the channel had dropped and come back in between.
    QCOMPARE(countLog(u"[WSController] Connected!"_s), 1);
}

void TestLive::concurrentPublishersOneOrderForAll_data() {
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("resyncEvery"); // 0: none; else a resync after every so many events of a publisher
    QTest::addColumn<int>("padding");     // bytes of filler in each event

    // Channels are shared out among the I/O threads' lanes: several channels span every lane.
    QTest::newRow("two channels") << 2 << 0 << 0;
    QTest::newRow("seven channels") << 7 << 0 << 0;
    // Only the first of the four publishers resyncs: 50 events at one resync per 10 make 5, so
    // each channel gets 1 + 200 + 5 = 206 messages.
    QTest::newRow("seven channels, resyncs among the events") << 7 << 10 << 0;
    // The clients read nothing while the events are published, so the sockets fill: frames are
    // written in part, wait behind a write that has not ended and go out gathered with others.
    QTest::newRow("one channel, events past what its socket takes at once") << 1 << 10 << 20000;
}

void TestLive::concurrentPublishersOneOrderForAll() {
    QFETCH(int, channels);
    QFETCH(int, resyncEvery);
    QFETCH(int, padding);
    if (padding != 0) {
        // Every byte published stays queued until the clients read: no channel is closed for it.
        startServer([](service::ServerConfig& config) {
            // The 200 events carry 4,000,000 bytes of filler, far below both budgets.
            config.limits.channelQueueBytes = 256 * 1024 * 1024;
            config.limits.channelsQueueBytes = 1024 * 1024 * 1024;
        });
    }
    const std::string filler(std::size_t(padding), 'f');
    std::vector<Probe*> probes;
    for (int c = 0; c < channels; ++c) {
        probes.push_back(&open(u"v1"_s, u"tok-"_s + QString::number(c)));
        // Opened one after the other, each synced before the next, so that no channel misses an
        // event published below.
        QVERIFY(waitSynced(*probes.back(), "v1", std::size_t(c) + 1));
    }

    constexpr int threads = 4;
    constexpr int perThread = 50;
    std::vector<std::thread> publishers;
    for (int t = 0; t < threads; ++t) {
        // The filler is captured by reference, which holds because the threads are joined before
        // it goes out of scope.
        publishers.emplace_back([this, t, resyncEvery, &filler] {
            for (int i = 0; i < perThread; ++i) {
                m_server->hub().publish({"v1", "entry-update", Json{{"t", t}, {"i", i}, {"filler", filler}}, {}});
                // The resync comes from the same thread right after its own publish. This is what
                // allows the check below to say how many of publisher 0's events must already have
                // arrived.
                if (resyncEvery != 0 && t == 0 && (i + 1) % resyncEvery == 0)
                    m_server->hub().resyncAll();
            }
        });
    }
    // Joining blocks this thread and with it the clients' event loop, so they start to read only
    // after the last event has been published.
    for (auto& publisher : publishers)
        publisher.join();
    const int resyncs = resyncEvery == 0 ? 0 : perThread / resyncEvery;
    const std::size_t total = std::size_t(1 + threads * perThread + resyncs);
    QVERIFY(QTest::qWaitFor(
        [&] {
            return std::all_of(probes.begin(), probes.end(), [&](const Probe* p) { return p->received.size() == total; });
        },
        20000));

    const Probe& first = *probes.front();
    std::map<int, int> nextOfThread;
    int syncs = 0;
    // Index 0 is the sync each channel got on opening, before any event.
    for (std::size_t k = 1; k < total; ++k) {
        // Every channel is told the same thing at the same place, whichever lane it is on.
        for (const Probe* other : probes) {
            QCOMPARE(other->received[k].first, first.received[k].first);
            QVERIFY2(other->received[k].second == first.received[k].second, qPrintable(QString::number(k)));
        }
        if (first.received[k].first == u"sync"_s) {
            // A resync reaches the channels behind every event published before it.
            ++syncs;
            // The second sync, with a resync after every 10 events, needs at least 20 events of
            // publisher 0 before it. More are allowed, as that publisher goes on at once; the
            // other publishers give no bound.
            QVERIFY(nextOfThread[0] >= syncs * resyncEvery);
            continue;
        }
        // The interleaving of the publishers is left to chance; only the order within each one is
        // fixed.
        const int t = first.received[k].second.at("t");
        // Each publisher's own events keep their order, none lost or doubled.
        QCOMPARE(first.received[k].second.at("i").get<int>(), nextOfThread[t]++);
    }
    QCOMPARE(syncs, resyncs);
    for (int t = 0; t < threads; ++t)
        QCOMPARE(nextOfThread[t], perThread);
}

void TestLive::noEchoToOriginAndNothingFromOtherVaults() {
    Probe& a = open(u"v1"_s, u"tok-a"_s);
    QVERIFY(waitSynced(a, "v1", 1));
    Probe& b = open(u"v1"_s, u"tok-b"_s);
    QVERIFY(waitSynced(b, "v1", 2));
    Probe& other = open(u"v2"_s, u"tok-c"_s);
    QVERIFY(waitSynced(other, "v2", 1));

    auto& hub = m_server->hub();
    // The last field is the hash of the session that caused the event. Channels opened with that
    // token are skipped, while others on the same vault hear of it.
    hub.publish({"v1", "name", Json{{"value", "by a"}}, tokenHashFor("tok-a")});
    hub.publish({"v1", "name", Json{{"value", "by b"}}, tokenHashFor("tok-b")});
    hub.publish({"v2", "name", Json{{"value", "elsewhere"}}, {}});
    // Nobody is skipped here, and it is the last event for v1, so an echo wrongly sent to a or b
    // would stand before it and show up in the comparison below.
    hub.publish({"v1", "name", Json{{"value", "by nobody"}}, {}});
    // The sync and two of the three events of v1.
    QVERIFY(QTest::qWaitFor([&] { return a.received.size() == 3 && b.received.size() == 3; }, 20000));
    QVERIFY(QTest::qWaitFor([&] { return other.received.size() == 2; }, 20000));

    const auto values = [](const Probe& probe) {
        std::vector<std::string> out;
        for (std::size_t k = 1; k < probe.received.size(); ++k)
            out.push_back(probe.received[k].second.at("value"));
        return out;
    };
    QCOMPARE(values(a), (std::vector<std::string>{"by b", "by nobody"}));
    QCOMPARE(values(b), (std::vector<std::string>{"by a", "by nobody"}));
    QCOMPARE(values(other), (std::vector<std::string>{"elsewhere"}));
}

void TestLive::refusedUpgradeAnswers_data() {
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");

    // The rows that expect 404 send these valid headers too, so that it is the path alone that
    // decides.
    const QByteArray auth = "Authentication: Bearer tok-a\r\nX-Device-Id-Hash: d\r\n";
    QTest::newRow("handler refuses") << upgradeRequest("/vaults/refused", auth) << 403;
    QTest::newRow("no Authentication header")
        << upgradeRequest("/vaults/v1", "X-Device-Id-Hash: d\r\n") << 401;
    // A channel takes its token from Authentication, so a token in the other header counts as
    // none: 401 and not 403.
    QTest::newRow("REST header name instead")
        << upgradeRequest("/vaults/v1", "Authorization: Bearer tok-a\r\n") << 401;
    QTest::newRow("not a vault path") << upgradeRequest("/things/v1", auth) << 404;
    QTest::newRow("vault list") << upgradeRequest("/vaults", auth) << 404;
    QTest::newRow("below a vault") << upgradeRequest("/vaults/v1/add", auth) << 404;
    QTest::newRow("empty vault id") << upgradeRequest("/vaults/", auth) << 404;
}

void TestLive::refusedUpgradeAnswers() {
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    m_stub->refusedVaults.insert("refused");

    const RawAnswer answer = rawExchange(m_server->port(), request);
    QCOMPARE(answer.status, status);
    // The refusal is an ordinary HTTP answer, with its body sealed as for any other request, and
    // not a switch of protocol.
    QVERIFY(answer.header("Upgrade").isEmpty());
    const auto opened = openAnswer(answer.body, m_key);
    QVERIFY2(opened.has_value(), answer.body.constData());
    QVERIFY(opened->at("message").is_string());
    QVERIFY(answer.connectionClosed);
    QCOMPARE(m_server->hub().channelCount("v1") + m_server->hub().channelCount("refused"), std::size_t{0});
}

void TestLive::refusedChannelNeverOpens() {
    m_stub->refusedVaults.insert("v1");
    Probe& probe = open(u"v1"_s, u"tok-a"_s);
    QSignalSpy opened(probe.channel.get(), &WSController::channelOpened);
    QSignalSpy retries(probe.channel.get(), &WSController::reconnectScheduled);
    // A scheduled reconnect shows that an attempt has failed, so the checks below do not pass
    // merely because nothing has happened yet.
    QVERIFY(retries.wait(20000));
    QVERIFY(retries.count() >= 1);
    QCOMPARE(opened.count(), 0);
    QVERIFY(probe.received.empty());
    // The request did reach the handler: the channel was refused and not just unable to connect.
    QVERIFY(!m_stub->handshakes().empty());
    QCOMPARE(m_stub->handshakes().front().vaultId, std::string("v1"));
    QCOMPARE(countLog(u"[WSController] Connected!"_s), 0);
}

void TestLive::numberedEventsOnceInOrder_data() {
    QTest::addColumn<int>("syncSeq");      // the number the channel's sync holds
    QTest::addColumn<QString>("stored");   // numbers the source has stored: "from-to"
    QTest::addColumn<int>("laterSyncSeq"); // the number a later sync holds
    QTest::addColumn<QString>("steps"); // pN: publish N; cN: another instance stored up to N; r: resync all
    QTest::addColumn<QString>("expected"); // what the channel is told after its first sync

    QTest::newRow("in order") << 0 << u"1-3"_s << 3 << u"p1 p2 p3"_s << u"1 2 3"_s;
    QTest::newRow("twice") << 0 << u"1-3"_s << 3 << u"p1 p1 p2 p3 p2"_s << u"1 2 3"_s;
    // Event 3 meets a channel that stands at 0, so 1 and 2 are read from the store and told first.
    // When p1 and p2 come later they are old and dropped, and 4 follows 3 directly.
    QTest::newRow("ahead: the missing ones read first")
        << 0 << u"1-4"_s << 4 << u"p3 p1 p4 p2"_s << u"1 2 3 4"_s;
    // The channel starts at 2, so events 1 and 2 are dropped as already known.
    QTest::newRow("held by the sync") << 2 << u"1-4"_s << 4 << u"p1 p2 p3 p4"_s << u"3 4"_s;
    // c2 makes the channel read 1 and 2 from the store and c5 then 3 to 5, so the published 1 and
    // 4 come too late to be told again.
    QTest::newRow("from another instance") << 0 << u"1-5"_s << 5 << u"c2 p1 c5 p4"_s << u"1 2 3 4 5"_s;
    // Event 4 needs 1 to 3 before it, but the store begins at 3. The gap cannot be filled, so a
    // sync holding number 4 takes its place, and the later 3 is already covered by it.
    QTest::newRow("lost from the store: a sync instead") << 0 << u"3-4"_s << 4 << u"p4 p3"_s << u"sync"_s;
    // The sync after event 1 already holds number 2, so p2 is dropped, 3 is told as published and
    // 4 is read from the store.
    QTest::newRow("resync: later events only") << 0 << u"1-4"_s << 2 << u"p1 r p2 p3 c4"_s << u"1 sync 3 4"_s;
}

// However numbered events arrive (twice, ahead of others, through this instance or another),
// a channel is told each once, in order, and none its sync held.
void TestLive::numberedEventsOnceInOrder() {
    QFETCH(int, syncSeq);
    QFETCH(QString, stored);
    QFETCH(int, laterSyncSeq);
    QFETCH(QString, steps);
    QFETCH(QString, expected);

    // Set before the channel opens, since its first sync carries this number.
    m_stub->syncSeqs["v1"] = std::uint64_t(syncSeq);
    Probe& probe = open(u"v1"_s, u"tok-a"_s);
    QVERIFY(waitSynced(probe, "v1", 1));
    const auto event = [](int n) {
        // The zero is the event's time, which does not matter here as no session has an expiry;
        // the last field is the number that orders the events.
        return service::LiveEvent{"v1", "entry-add", Json{{"n", n}}, {}, 0, std::uint64_t(n)};
    };
    const auto range = stored.split(u'-');
    for (int n = range[0].toInt(); n <= range[1].toInt(); ++n)
        m_stub->storedEvents["v1"].push_back(event(n));
    // Changed only after the first sync has arrived, or that sync would already claim the later
    // number.
    m_stub->syncSeqs["v1"] = std::uint64_t(laterSyncSeq);
    auto& hub = m_server->hub();
    for (const QString& step : steps.split(u' ')) {
        const int n = step.mid(1).toInt();
        if (step.startsWith(u'p'))
            hub.publish(event(n));
        else if (step.startsWith(u'c'))
            hub.catchUp("v1", std::uint64_t(n));
        else
            hub.resyncAll();
    }
    // A last event, stored and published, so that everything before it has arrived once it has.
    const int last = std::max(range[1].toInt(), laterSyncSeq) + 1;
    m_stub->storedEvents["v1"].push_back(event(last));
    hub.publish(event(last));
    const QString lastText = QString::number(last);
    const auto told = [&] {
        // Starts behind the first sync, which `expected` leaves out.
        QStringList out;
        for (std::size_t i = 1; i < probe.received.size(); ++i)
            out << (probe.received[i].first == u"sync"_s
                        ? u"sync"_s
                        : QString::number(probe.received[i].second.at("n").get<int>()));
        return out;
    };
    QVERIFY(QTest::qWaitFor([&] { return told().contains(lastText); }, 20000));
    QCOMPARE(told().join(u' '), expected + u' ' + lastText);
}

void TestLive::catchUpOnAGoneVaultCloses() {
    Probe& probe = open(u"v1"_s, u"tok-a"_s);
    QVERIFY(waitSynced(probe, "v1", 1));
    m_stub->vaultsWithoutSync.insert("v1");
    // Keeps the client's reconnects out, so the channel count below stays 0.
    m_stub->refusedVaults.insert("v1");
    QSignalSpy closed(probe.channel.get(), &WSController::channelClosed);
    // Another instance has deleted the vault: its notice carries a number past the last event.
    m_server->hub().catchUp("v1", 1);
    QVERIFY(closed.wait(20000));
    QCOMPARE(probe.received.size(), std::size_t{1});
    QCOMPARE(m_server->hub().channelCount("v1"), std::size_t{0});
}

void TestLive::missingSyncClosesChannel() {
    // The vault is not among the refused ones, so the handshake succeeds and the failure shows
    // only when the first sync is fetched.
    m_stub->vaultsWithoutSync.insert("gone");
    Probe& probe = open(u"gone"_s, u"tok-a"_s);
    QSignalSpy closed(probe.channel.get(), &WSController::channelClosed);
    QVERIFY(closed.wait(20000));
    QVERIFY(probe.received.empty());
    QCOMPARE(m_server->hub().channelCount("gone"), std::size_t{0});
}

void TestLive::closeVaultClosesItsChannels() {
    Probe& a = open(u"v1"_s, u"tok-a"_s);
    QVERIFY(waitSynced(a, "v1", 1));
    Probe& b = open(u"v1"_s, u"tok-b"_s);
    QVERIFY(waitSynced(b, "v1", 2));
    Probe& other = open(u"v2"_s, u"tok-c"_s);
    QVERIFY(waitSynced(other, "v2", 1));

    // The vault is deleted: reconnects are refused from now on.
    m_stub->refusedVaults.insert("v1");
    QSignalSpy closedA(a.channel.get(), &WSController::channelClosed);
    QSignalSpy closedB(b.channel.get(), &WSController::channelClosed);
    m_server->hub().closeVault("v1");
    QVERIFY(closedA.count() > 0 || closedA.wait(20000));
    // wait() reacts only to a signal that comes while it waits. Both channels close at about the
    // same time, so this signal may have arrived during the wait above; hence the look at the
    // count first.
    QVERIFY(closedB.count() > 0 || closedB.wait(20000));
    QCOMPARE(countLog(u"[WSController] Disconnected!"_s), 2);
    QCOMPARE(m_server->hub().channelCount("v1"), std::size_t{0});

    m_server->hub().publish({"v2", "entry-delete", Json{{"id", "e1"}}, {}});
    // The channel of the other vault is not just still listed but still delivers.
    QVERIFY(QTest::qWaitFor([&] { return other.received.size() == 2; }, 20000));
    QCOMPARE(other.channel->state(), WSController::State::Connected);
}

void TestLive::closeSessionClosesOnlyItsChannels() {
    Probe& a1 = open(u"v1"_s, u"tok-a"_s);
    QVERIFY(waitSynced(a1, "v1", 1));
    Probe& b = open(u"v1"_s, u"tok-b"_s);
    QVERIFY(waitSynced(b, "v1", 2));
    Probe& a2 = open(u"v2"_s, u"tok-a"_s);
    QVERIFY(waitSynced(a2, "v2", 1));

    // tok-a signs out: its channels on both vaults end, and its reconnects are refused.
    m_stub->refusedTokens.insert("tok-a");
    QSignalSpy closed1(a1.channel.get(), &WSController::channelClosed);
    QSignalSpy closed2(a2.channel.get(), &WSController::channelClosed);
    // Goes by the session and not by the vault, so one call ends channels on both v1 and v2.
    m_server->hub().closeSession(tokenHashFor("tok-a"));
    QVERIFY(closed1.count() > 0 || closed1.wait(20000));
    QVERIFY(closed2.count() > 0 || closed2.wait(20000));
    QCOMPARE(m_server->hub().channelCount("v1"), std::size_t{1});
    QCOMPARE(m_server->hub().channelCount("v2"), std::size_t{0});

    m_server->hub().publish({"v1", "entry-delete", Json{{"id", "e1"}}, {}});
    QVERIFY(QTest::qWaitFor([&] { return b.received.size() == 2; }, 20000));
    QCOMPARE(b.names(), (std::vector<QString>{u"sync"_s, u"entry-delete"_s}));
    QCOMPARE(b.channel->state(), WSController::State::Connected);
    // They were closed without being told anything after their first sync.
    QCOMPARE(a1.names(), std::vector<QString>{u"sync"_s});
    QCOMPARE(a2.names(), std::vector<QString>{u"sync"_s});
}

void TestLive::expiredSessionIsClosedNotTold() {
    // Set before the channels open, because the expiry is part of what the handshake grants.
    m_stub->expiryFor["tok-old"] = 1000;
    m_stub->expiryFor["tok-new"] = 5000;
    Probe& old = open(u"v1"_s, u"tok-old"_s);
    QVERIFY(waitSynced(old, "v1", 1));
    Probe& fresh = open(u"v1"_s, u"tok-new"_s);
    QVERIFY(waitSynced(fresh, "v1", 2));

    // Made at the last valid moment of the older session: both hear it.
    m_server->hub().publish({"v1", "entry-delete", Json{{"id", "e1"}}, {}, 1000});
    QVERIFY(QTest::qWaitFor([&] { return old.received.size() == 2 && fresh.received.size() == 2; }, 20000));

    // One millisecond later the older session is over: its channel closes without the event.
    m_stub->refusedTokens.insert("tok-old");
    QSignalSpy closed(old.channel.get(), &WSController::channelClosed);
    // 1001 is past 1000 but not past 5000, so one channel closes and the other is told.
    m_server->hub().publish({"v1", "entry-delete", Json{{"id", "e2"}}, {}, 1001});
    QVERIFY(closed.count() > 0 || closed.wait(20000));
    QVERIFY(QTest::qWaitFor([&] { return fresh.received.size() == 3; }, 20000));
    QCOMPARE(old.received.size(), std::size_t{2});
    QCOMPARE(m_server->hub().channelCount("v1"), std::size_t{1});
    QCOMPARE(fresh.channel->state(), WSController::State::Connected);
}

void TestLive::clientFramesAreAnswered_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QStringList>("answers"); // the control frames the service sends, in order

    using websocket::Opcode;
    const QByteArray closeNormal = websocket::clientFrame(Opcode::Close, QByteArray::fromHex("03e8"));
    // The text frame gets no answer. The pong returns the ping's payload, "hi!", which is 68 69 21
    // in hex.
    QTest::newRow("ping answered with its payload, then a close echoed")
        << websocket::clientFrame(Opcode::Text, "dropped") + websocket::clientFrame(Opcode::Ping, "hi!") +
               closeNormal
        << QStringList{u"pong 686921"_s, u"close 1000"_s};
    QTest::newRow("a close's code echoed") << websocket::clientFrame(Opcode::Close, QByteArray::fromHex("0fa1"))
                                           << QStringList{u"close 4001"_s};
    // Zero is what closeCodeOf() gives for an empty payload.
    QTest::newRow("a close without a code answered without one") << websocket::clientFrame(Opcode::Close, {})
                                                                 << QStringList{u"close 0"_s};
    // The second byte has the mask bit clear, which the protocol forbids for a client: 1002. The
    // proper close sent behind it must not be answered any more.
    QTest::newRow("unmasked frame") << QByteArray("\x81\x02hi") + closeNormal << QStringList{u"close 1002"_s};
    QTest::newRow("message past the limit")
        << websocket::clientFrame(Opcode::Binary, QByteArray(64 * 1024 + 1, 'b')) + closeNormal
        << QStringList{u"close 1009"_s};
}

void TestLive::clientFramesAreAnswered() {
    QFETCH(QByteArray, input);
    QFETCH(QStringList, answers);
    const int fd = rawChannel(m_server->port(), "tok-raw");
    QVERIFY(fd >= 0);
    QVERIFY(QTest::qWaitFor([&] { return m_server->hub().channelCount("v1") == 1; }, 20000));
    // The frames go out in one piece, so the service has to find their borders by itself.
    QCOMPARE(::send(fd, input.constData(), std::size_t(input.size()), 0), ssize_t(input.size()));

    // Everything up to the end of the connection, which the service ends once the close is out.
    QStringList seen;
    QByteArray stream;
    // This blocks the test's thread, which is fine because the server runs on its own. The text
    // frame of the sync is passed over.
    const ssize_t got = readUntilEnded(fd, stream, [&seen](const ServerFrame& frame) {
        if (frame.opcode == 0xA)
            seen << u"pong "_s + QString::fromLatin1(frame.payload.toHex());
        else if (frame.opcode == 0x8)
            seen << u"close "_s + QString::number(closeCodeOf(frame));
    });
    ::close(fd);
    QCOMPARE(got, ssize_t{0}); // ended by the service, not by our patience running out
    QCOMPARE(seen, answers);
    // The service did not end the connection in the middle of a frame.
    QVERIFY(stream.isEmpty());
    QVERIFY(QTest::qWaitFor([&] { return m_server->hub().channelCount("v1") == 0; }, 20000));
}

void TestLive::silentClientIsPingedThenDropped() {
    // Gives a ping after about half a second and the end after about one, well within the ten
    // seconds the raw client waits.
    startServer([](service::ServerConfig& config) { config.limits.channelIdleTimeout = std::chrono::seconds{1}; });
    const int fd = rawChannel(m_server->port(), "tok-silent");
    QVERIFY(fd >= 0);
    // A client that reads but never answers: after half the idle time a ping, after the other
    // half the connection is gone, with no close handshake to wait for.
    QStringList seen;
    QByteArray stream;
    const ssize_t got =
        readUntilEnded(fd, stream, [&seen](const ServerFrame& frame) { seen << QString::number(frame.opcode); });
    ::close(fd);
    QCOMPARE(got, ssize_t{0});
    seen.sort(); // the ping's time does not wait for the sync
    // No opcode 8: the connection ends without a close frame.
    QCOMPARE(seen, (QStringList{u"1"_s, u"9"_s})); // the sync and one ping
    QVERIFY(QTest::qWaitFor([&] { return m_server->hub().channelCount("v1") == 0; }, 20000));
}

void TestLive::laggingChannelIsClosedWith1013_data() {
    QTest::addColumn<std::size_t>("channelBytes");
    QTest::addColumn<std::size_t>("allChannelsBytes");
    QTest::newRow("past its own budget") << std::size_t{256 * 1024} << std::size_t{64 * 1024 * 1024};
    QTest::newRow("past the budget of all channels")
        << std::size_t{64 * 1024 * 1024} << std::size_t{256 * 1024};
}

void TestLive::laggingChannelIsClosedWith1013() {
    QFETCH(std::size_t, channelBytes);
    QFETCH(std::size_t, allChannelsBytes);
    startServer([&](service::ServerConfig& config) {
        config.limits.channelQueueBytes = channelBytes;
        config.limits.channelsQueueBytes = allChannelsBytes;
    });
    // Past its own budget, beside it a reader that keeps up; past the budget of all channels
    // alone, since which channel meets the full budget first is chance.
    const bool ownBudget = channelBytes < allChannelsBytes;
    Probe* reader = ownBudget ? &open(u"v1"_s, u"tok-a"_s) : nullptr;
    if (reader != nullptr)
        QVERIFY(waitSynced(*reader, "v1", 1));
    const std::size_t channels = ownBudget ? 2 : 1;

    // A client that completes the handshake and then stops reading.
    const int fd = rawChannel(m_server->port(), "tok-slow", 4096);
    QVERIFY(fd >= 0);
    QVERIFY(QTest::qWaitFor([&] { return m_server->hub().channelCount("v1") == channels; }, 20000));

    const Json bulky{{"notes", std::string(16 * 1024, 'n')}};
    int published = 0;
    // The upper bound ends the test if the channel is never closed. Up to then 2000 events of 16
    // KiB make about 31 MiB of notes, less than the 64 MiB of the budget not under test.
    while (published < 2000 && m_server->hub().channelCount("v1") == channels) {
        m_server->hub().publish({"v1", "entry-update", bulky, {}});
        ++published;
        // The reader keeps up: it has each frame before the next is sent.
        if (reader != nullptr)
            QVERIFY(QTest::qWaitFor([&] { return reader->received.size() == std::size_t(published) + 1; },
                                    20000));
    }
    QVERIFY(QTest::qWaitFor([&] { return m_server->hub().channelCount("v1") == channels - 1; }, 20000));

    // Reading again, the laggard gets what was being written and then the close frame: 1013.
    int closeCode = 0;
    QByteArray stream;
    while (closeCode == 0) {
        char piece[65536];
        // An end or a timeout before a close frame leaves the code at 0, and the comparison below
        // fails.
        const ssize_t got = ::recv(fd, piece, sizeof piece, 0);
        if (got <= 0)
            break;
        stream.append(piece, got);
        for (const ServerFrame& frame : takeServerFrames(stream)) {
            if (frame.opcode == 0x8)
                closeCode = closeCodeOf(frame);
        }
    }
    ::close(fd);
    QCOMPARE(closeCode, 1013);
    if (reader != nullptr) {
        // The budget of one channel costs the others nothing.
        QCOMPARE(m_server->hub().channelCount("v1"), std::size_t{1});
        QCOMPARE(reader->channel->state(), WSController::State::Connected);
        QVERIFY(
            QTest::qWaitFor([&] { return reader->received.size() == std::size_t(published) + 1; }, 20000));
    }
    // Everyone can open a channel again.
    Probe& later = open(u"v1"_s, u"tok-b"_s);
    // Asks for the sync and not for a channel count, since the number of channels differs between
    // the rows.
    QVERIFY(QTest::qWaitFor([&] { return !later.received.empty(); }, 20000));
    QCOMPARE(later.received.front().first, u"sync"_s);
}

void TestLive::channelsPerSessionAreCapped() {
    startServer([](service::ServerConfig& config) { config.limits.channelsPerSession = 2; });
    Probe& first = open(u"v1"_s, u"tok-a"_s);
    QVERIFY(waitSynced(first, "v1", 1));
    // On another vault, as the cap counts a session's channels over all vaults.
    Probe& second = open(u"v2"_s, u"tok-a"_s);
    QVERIFY(waitSynced(second, "v2", 1));

    const QByteArray asA = "Authentication: Bearer tok-a\r\nX-Device-Id-Hash: d\r\n";
    // Sent as a raw request so that the status can be read; the client class would just go on
    // trying.
    const RawAnswer third = rawExchange(m_server->port(), upgradeRequest("/vaults/v3", asA));
    QCOMPARE(third.status, 429);
    QVERIFY(third.connectionClosed);
    QVERIFY(openAnswer(third.body, m_key).has_value());
    QCOMPARE(m_server->hub().channelCount("v3"), std::size_t{0});
    // Another sign-in has channels of its own.
    Probe& other = open(u"v3"_s, u"tok-b"_s);
    QVERIFY(waitSynced(other, "v3", 1));

    // A channel that ends gives its place back.
    first.channel->disconnect();
    first.channel.reset();
    // The place is free only once the service has noticed the end; opening earlier could still
    // meet the cap.
    QVERIFY(QTest::qWaitFor([&] { return m_server->hub().channelCount("v1") == 0; }, 20000));
    Probe& again = open(u"v3"_s, u"tok-a"_s);
    // Two channels on v3: this one and the one of tok-b.
    QVERIFY(waitSynced(again, "v3", 2));
    QCOMPARE(second.channel->state(), WSController::State::Connected);
}

void TestLive::stopEndsChannelsAndConnections() {
    Probe& probe = open(u"v1"_s, u"tok-a"_s);
    QVERIFY(waitSynced(probe, "v1", 1));
    // An idle keep-alive connection and one that sent half a request.
    const auto idle = rawExchange(m_server->port(), "GET /vaults HTTP/1.1\r\nHost: x\r\n\r\n", 1);
    QCOMPARE(idle.size(), std::size_t{1});
    QTcpSocket half;
    half.connectToHost(u"127.0.0.1"_s, m_server->port());
    QVERIFY(half.waitForConnected(10000));
    // Stops in the middle of a header name, so the service is left waiting for the rest when it is
    // told to stop.
    half.write("GET /vaults HTTP/1.1\r\nHo");
    QVERIFY(half.waitForBytesWritten(10000));

    QSignalSpy closed(probe.channel.get(), &WSController::channelClosed);
    // Keeps the client from trying to connect again while the server stops.
    probe.channel->setReconnectDelays(60s, 60s);
    m_server->stop();
    // stop() only asks; this waits until the server's run has returned, with the channel and the
    // half-sent request still open on the client's side.
    QVERIFY(QTest::qWaitFor([&] { return m_server->finished(); }, 20000));
    QVERIFY(closed.count() > 0 || closed.wait(20000));
    // waitForDisconnected() returns false on a socket that is already unconnected, so the state is
    // looked at first.
    QVERIFY(half.state() == QAbstractSocket::UnconnectedState || half.waitForDisconnected(10000));
}

void TestLive::secureChannel() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const TestCertificates certificates = makeTestCertificates(dir);
    // Without a working openssl command the test is skipped and not failed.
    if (certificates.caFile.isEmpty())
        QSKIP(qPrintable(certificates.error));
    // Replaces the plain server from init(). The client gets the throwaway CA, without which it
    // would have no reason to accept the certificate.
    startServer(
        [&](service::ServerConfig& config) {
            config.tlsCertFile = certificates.certFile.toStdString();
            config.tlsKeyFile = certificates.keyFile.toStdString();
        },
        certificates.caFile);
    // Makes sure the rest really runs over TLS and not over the plain connection the other tests
    // use.
    QVERIFY(m_server->baseUrl().startsWith(u"https://"_s));

    Probe& probe = open(u"v/1"_s, u"tok-a"_s);
    QVERIFY(waitSynced(probe, "v/1", 1));
    m_server->hub().publish({"v/1", "entry-delete", Json{{"id", "e1"}}, {}});
    QVERIFY(QTest::qWaitFor([&] { return probe.received.size() == 2; }, 20000));
    QCOMPARE(probe.names(), (std::vector<QString>{u"sync"_s, u"entry-delete"_s}));
}

QTEST_GUILESS_MAIN(TestLive)
#include "tst_live.moc"
