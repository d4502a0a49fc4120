/*
 * Drives the client's HTTP API against a local peer and checks both directions: the bytes that
 * leave and the code and data the caller gets back. Before each test row, init() starts a peer
 * whose default answer is a sealed object and points the global configuration at it; cleanup()
 * undoes both. A typical test sets an answer, starts a call, spins the event loop in finish()
 * until the future is done, then compares the response and what the peer recorded. Configuration,
 * session token, device hash and locale are process-wide, so a test changes them before the call
 * that should see them. Failures share one expected result, code 503 with the cantConnect object.
 */
#include "http_peer.h"

#include <core/api.h>
#include <core/api_endpoints.h>
#include <core/app_config.h>
#include <core/app_constants.h>
#include <core/storage.h>
#include <memory>
#include <protocol/envelope.h>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

using namespace tessaly;
using tessaly::testing::HttpPeer;
using tessaly::testing::PeerAnswer;
using tessaly::testing::RecordedRequest;

// Lets a PeerAnswer travel through QTest's QVariant-based data table, as brokenExchange_data() and
// its QFETCH need.
Q_DECLARE_METATYPE(tessaly::testing::PeerAnswer)

namespace {

// Bytes 0..31.
const QString testKeyText = QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");

// Derived from the same text that configure() writes into the settings, so the answers sealed here
// and the client under test use one key.
protocol::Bytes testKey() {
    return protocol::decodeTransportKey(testKeyText.toStdString());
}

// The explicit length keeps any zero bytes inside the string; constructing from a C string would
// stop at the first one.
QByteArray bytes(const std::string& s) {
    return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
}
QByteArray dumped(const Json& json) {
    return bytes(json.dump());
}

// Gives the envelope itself as the body, with no wrapper around it. The received form matters: a
// body in the sent form is refused, as a row in receiving_data() shows.
QByteArray sealedAnswer(const Json& object) {
    return dumped(protocol::sealReceivedForm(testKey(), object));
}

// Runs the event loop until the call ends, since blocking the thread would also block the work
// that completes it. Returns false on timeout, and also for a future that finished without exactly
// one result, such as a cancelled one, on which result() must not be called. In both cases out
// keeps its old value, so callers wrap this in QVERIFY before they look at the response.
bool finish(QFuture<APIResponse> future, APIResponse& out, int timeoutMs = 20000) {
    if (!QTest::qWaitFor([&] { return future.isFinished(); }, timeoutMs) || future.resultCount() != 1) {
        return false;
    }
    out = future.result();
    return true;
}

// Replaces the whole current configuration, so settings not named here fall back to their
// defaults. An empty caFile means no extra CA is configured, which the "system roots only" row of
// tls_data() relies on.
void configure(const QString& baseUrl, const QString& transportKey = testKeyText,
               const QString& caFile = {}) {
    AppConfig config;
    config.serviceBaseUrl = baseUrl;
    config.transportKey = transportKey;
    config.caCertificates = caFile;
    AppConfig::setCurrent(config);
}

// The data that accompanies code 503 whenever a call yields no usable answer, whatever the cause.
const Json cantConnect{{"message", "Can't connect to API"}};

// Opens a recorded request body with the test key; an empty optional means it could not be opened.
std::optional<Json> openFormBody(const QByteArray& body) {
    return testing::openFormBody(body, testKey());
}

// Maps a method name from a data row to the matching API call. POST passes true so that it carries
// the session token like the others do. A name that matches none of the comparisons ends up as
// DELETE.
QFuture<APIResponse> callWith(const QByteArray& method) {
    const Json body{{"name", "entry"}};
    if (method == "GET") {
        return API::get(QStringLiteral("vaults"));
    }
    if (method == "POST") {
        return API::post(QStringLiteral("vaults/v1/add"), body, true);
    }
    if (method == "PUT") {
        return API::put(QStringLiteral("vaults/v1/share"), body);
    }
    if (method == "PATCH") {
        return API::patch(QStringLiteral("vaults/v1"), body);
    }
    return API::del(QStringLiteral("vaults/v1"));
}

} // namespace

// Qt Test runs the private slots in declaration order and pairs each test with the slot of the
// same name plus "_data". init() and cleanup() run around every data row, so no row sees the peer,
// token or limits of the one before through this fixture.
class TestApi : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs once before all tests. If it fails, Qt Test skips the test functions, which is why they
    // may dereference m_pki without checking it.
    void initTestCase();
    void init();
    void cleanup();

    void textForm_data();
    void textForm();

    void receiving_data();
    void receiving();
    void brokenExchange_data();
    void brokenExchange();
    void sentOnceWhenClosedWithoutAnswer_data();
    void sentOnceWhenClosedWithoutAnswer();
    void answerFraming_data();
    void answerFraming();
    void unreachableService();
    void stalledAnswerHitsNoProgressLimit();
    void stalledHandshakeHitsConnectLimit();
    void redirectIsNotFollowed();

    void headersInOrderReadAtCallTime();
    void authorization_data();
    void authorization();
    void eachCallHasItsOwnConnection();

    void sentBodyOpensToTheObject_data();
    void sentBodyOpensToTheObject();
    void freshIvPerBody();
    void badTransportKeySendsNothing();

    void variableSegmentStaysOneSegment_data();
    void variableSegmentStaysOneSegment();

    void tls_data();
    void tls();

    void completesOnTheUiThreadAfterReturning();
    void onResponseSkipsDestroyedContext();
    void resetMidCallStillCompletes();

private:
    // Recreated for each row, so request and connection counts start at zero and tests can compare
    // them with exact numbers.
    std::unique_ptr<HttpPeer> m_peer;
    // Deletes its directory when destroyed, so it is a member and lives through all the tests that
    // use the certificates made in it.
    QTemporaryDir m_pkiDir;
    std::optional<testing::TestPki> m_pki;
};

// Making the certificates once keeps the many TLS rows from repeating that work; the tests only
// read the result.
void TestApi::initTestCase() {
    QVERIFY(m_pkiDir.isValid());
    QString error;
    m_pki = testing::makeTestPki(m_pkiDir.path(), &error);
    QVERIFY2(m_pki, qPrintable(error));
}

// The peer has to be started before configure() reads its base URL. Tests that need a different
// answer, key or server override these defaults afterwards, before they make their call.
void TestApi::init() {
    API::reset();
    m_peer = std::make_unique<HttpPeer>();
    QVERIFY(m_peer->start());
    // A sealed object with status 200 is the default because an unsealed object would be turned
    // into a 503. Tests that only look at the request can therefore still expect code 200.
    m_peer->setAnswer(PeerAnswer::json(200, protocol::sealReceivedForm(testKey(), Json{{"ok", true}})));
    configure(m_peer->baseUrl());
    Storage::deviceHash = QStringLiteral("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
    Storage::sessionToken = QStringLiteral("session-token-1");
    // The two parts reach the wire joined by an underscore, here as "DE_de";
    // headersInOrderReadAtCallTime() depends on these exact values.
    AppConstants::selectedLocale = {QStringLiteral("DE"), QStringLiteral("de")};
}

// Also runs after a failed row, so a test may return early from a QVERIFY without restoring the
// globals it changed.
void TestApi::cleanup() {
    m_peer.reset();
    API::reset();
    Storage::deviceHash.clear();
    Storage::sessionToken.reset();
    AppConstants::reset();
    AppConfig::setCurrent({});
}

// The text form holds the status and the data as compact JSON, with non-ASCII characters written
// as they are and not as escapes.
void TestApi::textForm_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("expected");

    QTest::newRow("object")
        << 404 << QByteArray(R"({"message":"Not found","target":"email"})")
        << QStringLiteral(R"([APIResponse] Code: 404 | Data: {"message":"Not found","target":"email"}})");
    QTest::newRow("array") << 200 << QByteArray("[]")
                           << QStringLiteral("[APIResponse] Code: 200 | Data: []}");
    QTest::newRow("non-ASCII") << 201 << QByteArray(R"({"name":"Jürgen"})")
                               << QStringLiteral(R"([APIResponse] Code: 201 | Data: {"name":"Jürgen"}})");
}

void TestApi::textForm() {
    QFETCH(int, code);
    QFETCH(QByteArray, data);
    QFETCH(QString, expected);
    // The extra parentheses are required: the comma inside the braces would otherwise split the
    // macro's first argument in two.
    QCOMPARE((APIResponse{code, Json::parse(data.toStdString())}.toString()), expected);
}

// The rows spell out one rule. A JSON object must be an envelope that opens, either bare or under
// "encrypted", and then the peer's status is kept. Other JSON values pass through unsealed with
// their status. Everything else becomes 503 with the cantConnect object, and the peer's own status
// is lost.
void TestApi::receiving_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("expectedCode");
    QTest::addColumn<QByteArray>("expectedData");

    const QByteArray utf8 = "application/json; charset=utf-8";
    const Json error{{"message", "Not found"}, {"target", "email"}};
    const Json vault{{"id", "v1"}, {"name", "Bank"}, {"share", false}};
    const Json umlauts{{"name", "Jürgen Öztürk"}, {"notes", "Schlüssel 🔐 ß"}};
    // Kept as a Json value so later rows can wrap, rename or alter it without sealing again.
    const Json envelope = protocol::sealReceivedForm(testKey(), vault);
    const QByteArray cant = dumped(cantConnect);

    QTest::newRow("404 sealed keeps its status")
        << 404 << utf8 << sealedAnswer(error) << 404 << dumped(error);
    QTest::newRow("201 sealed") << 201 << utf8 << sealedAnswer(vault) << 201 << dumped(vault);
    // Qt reports each of these statuses as a different network error; the sealed refusal and
    // its status must come through all the same.
    for (const int status : {400, 401, 403, 405, 409, 410, 413, 418, 429, 500, 501, 503}) {
        QTest::addRow("%d sealed keeps its status", status)
            << status << utf8 << sealedAnswer(error) << status << dumped(error);
    }
    QTest::newRow("bare envelope") << 200 << utf8 << dumped(envelope) << 200 << dumped(vault);
    QTest::newRow("under encrypted") << 200 << utf8 << dumped(Json{{"encrypted", envelope}}) << 200
                                     << dumped(vault);
    QTest::newRow("extra members ignored")
        << 200 << utf8 << dumped(Json{{"encrypted", envelope}, {"v", 2}}) << 200 << dumped(vault);

    // Arrays, strings, numbers, booleans and null need no envelope; only objects do.
    QTest::newRow("empty array") << 200 << utf8 << QByteArray("[]") << 200 << QByteArray("[]");
    QTest::newRow("array keeps status")
        << 409 << utf8 << QByteArray("[1,\"a\"]") << 409 << QByteArray("[1,\"a\"]");
    QTest::newRow("text") << 200 << utf8 << QByteArray("\"done\"") << 200 << QByteArray("\"done\"");
    QTest::newRow("number") << 202 << utf8 << QByteArray("42") << 202 << QByteArray("42");
    QTest::newRow("boolean") << 200 << utf8 << QByteArray("false") << 200 << QByteArray("false");
    // A JSON null is a valid answer and keeps its 200, unlike the empty body in the next row,
    // which is no JSON at all.
    QTest::newRow("null") << 200 << utf8 << QByteArray("null") << 200 << QByteArray("null");

    QTest::newRow("empty body") << 200 << utf8 << QByteArray() << 503 << cant;
    // The caller sees 503 and not the 500 that was sent, because a status is passed on only along
    // with a readable body.
    QTest::newRow("html error page") << 500 << QByteArray("text/html")
                                     << QByteArray(
                                            "<html><body><h1>500 Internal Server Error</h1></body></html>")
                                     << 503 << cant;
    QTest::newRow("not JSON") << 200 << utf8 << QByteArray("{\"a\":") << 503 << cant;
    // This is well-formed JSON with the members of a real error, yet it is refused because an
    // object has to arrive sealed.
    QTest::newRow("plain unsealed object") << 400 << utf8 << dumped(error) << 503 << cant;
    QTest::newRow("empty object") << 200 << utf8 << QByteArray("{}") << 503 << cant;
    // The value under "encrypted" must itself be an object: the same envelope serialized into a
    // string, or put inside an array as in the next row, is not unpacked.
    QTest::newRow("encrypted is text")
        << 200 << utf8 << dumped(Json{{"encrypted", envelope.dump()}}) << 503 << cant;
    QTest::newRow("encrypted is array")
        << 200 << utf8 << dumped(Json{{"encrypted", Json::array({envelope})}}) << 503 << cant;
    QTest::newRow("envelope under another key")
        << 200 << utf8 << dumped(Json{{"sealed", envelope}}) << 503 << cant;

    // Swaps the first Base64 character for a different one: 'A' becomes 'B', anything else becomes
    // 'A'. The text stays valid Base64 of the same length, so decoding succeeds and only the check
    // against the unchanged tag can reject it.
    Json tampered = envelope;
    std::string ciphertext = tampered["ciphertext"].get<std::string>();
    ciphertext[0] = ciphertext[0] == 'A' ? 'B' : 'A';
    tampered["ciphertext"] = ciphertext;
    QTest::newRow("tampered ciphertext") << 200 << utf8 << dumped(tampered) << 503 << cant;
    // Same key and same object, but sealed for the other direction. Accepting it would mean that
    // the two forms are no longer told apart.
    QTest::newRow("tag in the sent form")
        << 200 << utf8 << dumped(protocol::sealSentForm(testKey(), vault)) << 503 << cant;
    // 32 bytes of value 7: the right length for a key, but not the configured one, so the failure
    // comes from opening and not from the key's size.
    const protocol::Bytes otherKey(32, 7);
    QTest::newRow("other key") << 200 << utf8 << dumped(protocol::sealReceivedForm(otherKey, vault)) << 503
                               << cant;

    QTest::newRow("non-ASCII, charset utf-8")
        << 200 << utf8 << sealedAnswer(umlauts) << 200 << dumped(umlauts);
    // The envelope is ASCII, so reading it as Latin-1 changes nothing; the opened plaintext
    // is UTF-8 by definition.
    QTest::newRow("non-ASCII envelope, no charset")
        << 200 << QByteArray("application/json") << sealedAnswer(umlauts) << 200 << dumped(umlauts);
    QTest::newRow("non-ASCII envelope, no content type")
        << 200 << QByteArray() << sealedAnswer(umlauts) << 200 << dumped(umlauts);
    // The charset value is accepted in quotes and in upper case. The bytes C3 BC are "ü" in UTF-8
    // and come back unchanged.
    QTest::newRow("quoted charset") << 200 << QByteArray("application/json; charset=\"UTF-8\"")
                                    << QByteArray("\"J\xc3\xbcrgen\"") << 200
                                    << QByteArray("\"J\xc3\xbcrgen\"");
    // Without a charset each byte is one character: C3 BC is read as the two characters U+00C3 and
    // U+00BC, which are written back in UTF-8 as C3 83 C2 BC.
    QTest::newRow("plain text without charset is Latin-1")
        << 200 << QByteArray("application/json") << QByteArray("\"J\xc3\xbcrgen\"") << 200
        << QByteArray("\"J\xc3\x83\xc2\xbcrgen\"");
    // Here the single byte FC is "ü" in Latin-1, and it reaches the caller as the UTF-8 pair C3
    // BC.
    QTest::newRow("explicit Latin-1")
        << 200 << QByteArray("application/json; charset=ISO-8859-1") << QByteArray("\"J\xfcrgen\"") << 200
        << QByteArray("\"J\xc3\xbcrgen\"");
    // FC cannot occur in UTF-8. The answer is refused as a whole; no replacement character is put
    // in its place.
    QTest::newRow("invalid UTF-8") << 200 << utf8 << QByteArray("\"J\xfcrgen\"") << 503 << cant;
    // The envelope is plain ASCII and would open under nearly any decoding, so this row shows that
    // an unknown charset name is enough to refuse the answer.
    QTest::newRow("unknown charset") << 200 << QByteArray("application/json; charset=x-no-such-charset")
                                     << sealedAnswer(vault) << 503 << cant;
}

// Uses GET throughout, since the rows vary only what comes back. Data is compared as serialized
// text, which makes a failed row readable.
void TestApi::receiving() {
    QFETCH(int, status);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    QFETCH(int, expectedCode);
    QFETCH(QByteArray, expectedData);

    m_peer->setAnswer(PeerAnswer::raw(status, contentType, body));
    APIResponse response;
    QVERIFY(finish(API::get(QStringLiteral("vaults")), response));
    QCOMPARE(response.code, expectedCode);
    QCOMPARE(dumped(response.data), expectedData);
}

// Each row ends the connection before the announced answer is complete.
void TestApi::brokenExchange_data() {
    QTest::addColumn<PeerAnswer>("answer");

    QTest::newRow("dropped before answering") << PeerAnswer::drop();
    QTest::newRow("200 cut off mid-body") << PeerAnswer::truncated(200, sealedAnswer(Json{{"ok", true}}));
    // The status line did arrive, but a 404 with half a body must not reach the caller as a 404.
    QTest::newRow("404 cut off mid-body") << PeerAnswer::truncated(404, sealedAnswer(Json{{"ok", true}}));
    QTest::newRow("200 cut off before the body") << PeerAnswer::truncated(200, QByteArray());
}

void TestApi::brokenExchange() {
    QFETCH(PeerAnswer, answer);
    m_peer->setAnswer(answer);
    APIResponse response;
    QVERIFY(finish(API::get(QStringLiteral("vaults")), response));
    QCOMPARE(response.code, 503);
    QCOMPARE(dumped(response.data), dumped(cantConnect));
}

// Builds 40 rows: two schemes, five methods and four ways to close. The delay separates a close
// that comes at once from one that comes while the client is already waiting; the prefix moves the
// cut into or just behind the status line.
void TestApi::sentOnceWhenClosedWithoutAnswer_data() {
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<int>("delayMs");
    QTest::addColumn<QByteArray>("prefix");
    QTest::addColumn<bool>("tls");

    for (const bool tls : {false, true}) {
        for (const QByteArray method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
            const QByteArray scheme = tls ? "https" : "http";
            QTest::addRow("%s %s closed at once", scheme.constData(), method.constData())
                << method << 0 << QByteArray() << tls;
            QTest::addRow("%s %s closed after a delay", scheme.constData(), method.constData())
                << method << 150 << QByteArray() << tls;
            QTest::addRow("%s %s closed within the status line", scheme.constData(), method.constData())
                << method << 0 << QByteArray("HTTP/1.1 20") << tls;
            QTest::addRow("%s %s closed after the status line, delayed", scheme.constData(),
                          method.constData())
                << method << 150 << QByteArray("HTTP/1.1 200 OK\r\n") << tls;
        }
    }
}

// Whatever the method, a connection that closes before the answer is whole ends the call:
// the request must never be written a second time on a fresh connection.
void TestApi::sentOnceWhenClosedWithoutAnswer() {
    QFETCH(QByteArray, method);
    QFETCH(int, delayMs);
    QFETCH(QByteArray, prefix);
    QFETCH(bool, tls);

    // Constructed for every row but started only for the TLS ones. The plain rows use the
    // fixture's peer, which init() has already configured.
    HttpPeer tlsPeer;
    HttpPeer* peer = m_peer.get();
    if (tls) {
        QVERIFY(tlsPeer.startTls(m_pki->serverCertificate, m_pki->serverKey));
        // Overrides the address set by init(), and adds the test CA so that the handshake succeeds
        // and the close happens on an established connection.
        configure(tlsPeer.baseUrl(), testKeyText, m_pki->caCertificate);
        peer = &tlsPeer;
    }
    peer->setAnswer(PeerAnswer::closeWithoutAnswer(delayMs, prefix));

    APIResponse response;
    QVERIFY(finish(callWith(method), response));
    QCOMPARE(response.code, 503);
    QCOMPARE(dumped(response.data), dumped(cantConnect));
    // A resend would follow the close at once; give it time to show up.
    QTest::qWait(200);
    // Both counts matter: a second request would show a resend, while a second connection would
    // show an attempt to reconnect even if nothing had been written on it yet.
    QCOMPARE(peer->requests().size(), 1);
    QCOMPARE(peer->connectionCount(), 1);
    QCOMPARE(peer->requests().first().method, method);
}

// These rows give the peer's answer byte for byte, status line and headers included, to exercise
// how the end of a body is found. Rows with 200 or 201 carry the same sealed object, so success
// proves that the body was put back together exactly.
void TestApi::answerFraming_data() {
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<int>("expectedCode");
    QTest::addColumn<QByteArray>("expectedData");

    const QByteArray sealed = sealedAnswer(Json{{"framed", true}});
    const QByteArray opened = dumped(Json{{"framed", true}});
    const QByteArray failed = dumped(cantConnect);
    const QByteArray json = "Content-Type: application/json\r\n";

    // Each byte of the envelope becomes its own chunk: size 1, an extension the reader has to
    // ignore, the byte, and a line break.
    QByteArray chunked = "HTTP/1.1 200 OK\r\n" + json + "Transfer-Encoding: chunked\r\n\r\n";
    for (const char c : sealed) {
        chunked += "1;ext=x\r\n" + QByteArray(1, c) + "\r\n";
    }
    // The zero-sized chunk and the empty line after it mark the end of the body.
    QTest::newRow("chunked, one byte a chunk") << chunked + "0\r\n\r\n" << 200 << opened;
    // Chunk sizes are hexadecimal: a body of 171 bytes would be announced as "AB". This row uses
    // upper-case digits and the next one lower case. The header after the last chunk must not be
    // taken for body data.
    QTest::newRow("chunked with a trailer")
        << "HTTP/1.1 201 Created\r\n" + json + "Transfer-Encoding: chunked\r\n\r\n" +
               QByteArray::number(sealed.size(), 16).toUpper() + "\r\n" + sealed +
               "\r\n0\r\nX-Trailer: 1\r\n\r\n"
        << 201 << opened;
    // All of the envelope has arrived here, but without the zero-sized chunk the body is
    // incomplete, so the call fails even though the data would open.
    QTest::newRow("chunked, cut before the last chunk")
        << "HTTP/1.1 200 OK\r\n" + json + "Transfer-Encoding: chunked\r\n\r\n" +
               QByteArray::number(sealed.size(), 16) + "\r\n" + sealed + "\r\n"
        << 503 << failed;
    QTest::newRow("chunk size not hex")
        << "HTTP/1.1 200 OK\r\n" + json + "Transfer-Encoding: chunked\r\n\r\nzz\r\n" + sealed << 503
        << failed;
    // With neither a length nor chunks, the close is the regular end of the body. It is the one
    // case here in which closing the connection does not count as a cut-off.
    QTest::newRow("no length: the body ends with the connection")
        << "HTTP/1.0 200 OK\r\n" + json + "\r\n" + sealed << 200 << opened;
    // The interim answer is skipped and the status that follows it is the one reported.
    QTest::newRow("interim 100 Continue before the answer")
        << "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n" + json +
               "Content-Length: " + QByteArray::number(sealed.size()) + "\r\n\r\n" + sealed
        << 200 << opened;
    // Disagreeing lengths leave the end of the body undefined. The explicit QByteArray is needed
    // because QTest stores a bare string literal as a QString, which would not match the column's
    // type.
    QTest::newRow("two different lengths")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd") << 503
        << failed;
    QTest::newRow("not an HTTP status line")
        << QByteArray("HTTX/1.1 200 OK\r\nContent-Length: 0\r\n\r\n") << 503 << failed;
    // A status below 100 is no HTTP status; read as final it would hand the caller code 0 to 99.
    QTest::newRow("status below 100")
        << "HTTP/1.1 006 Odd\r\n" + json + "Content-Length: " + QByteArray::number(sealed.size()) + "\r\n\r\n" + sealed
        << 503 << failed;
    QTest::newRow("header line without a colon")
        << QByteArray("HTTP/1.1 200 OK\r\nBroken\r\nContent-Length: 0\r\n\r\n") << 503 << failed;
    // An answer without a body offers no JSON to read, so the caller gets 503 here and not 204.
    QTest::newRow("204 has no body to open")
        << QByteArray("HTTP/1.1 204 No Content\r\n\r\n") << 503 << failed;
}

void TestApi::answerFraming() {
    QFETCH(QByteArray, wire);
    QFETCH(int, expectedCode);
    QFETCH(QByteArray, expectedData);
    m_peer->setAnswer(PeerAnswer::wire(wire));

    APIResponse response;
    QVERIFY(finish(API::get(QStringLiteral("vaults")), response));
    QCOMPARE(response.code, expectedCode);
    QCOMPARE(dumped(response.data), expectedData);
    // A malformed answer ends the call as well; it is not a reason to ask again.
    QCOMPARE(m_peer->requests().size(), 1);
}

// Listening on port 0 makes the system pick a free port. Closing the socket again leaves a port
// number on which, in all likelihood, nobody listens, so the connection is refused.
void TestApi::unreachableService() {
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();
    configure(QStringLiteral("http://127.0.0.1:%1").arg(port));

    APIResponse response;
    QVERIFY(finish(API::post(QStringLiteral("auth/login"), Json{{"email", "a"}}), response));
    QCOMPARE(response.code, 503);
    QCOMPARE(dumped(response.data), dumped(cantConnect));
}

// The first limit covers connecting, the second the time without progress. With 60 seconds for the
// first, longer than the 20 seconds finish() waits, only the 300 ms limit can end this call in
// time.
void TestApi::stalledAnswerHitsNoProgressLimit() {
    API::setLimits({std::chrono::seconds(60), std::chrono::milliseconds(300)});
    m_peer->setAnswer(PeerAnswer::stall());
    APIResponse response;
    QVERIFY(finish(API::get(QStringLiteral("vaults")), response));
    // The recorded request shows that connecting and sending had worked, so the wait for the
    // answer is what ran out.
    QCOMPARE(m_peer->requests().size(), 1);
    QCOMPARE(response.code, 503);
    QCOMPARE(dumped(response.data), dumped(cantConnect));
}

// TCP connects but the TLS handshake never completes, which checks that the connect limit covers
// the handshake too and not just the TCP connection.
void TestApi::stalledHandshakeHitsConnectLimit() {
    HttpPeer tlsPeer;
    // Set before the server starts, so that the very first connection already stalls.
    tlsPeer.setHandshakeStalled(true);
    QVERIFY(tlsPeer.startTls(m_pki->serverCertificate, m_pki->serverKey));
    configure(tlsPeer.baseUrl(), testKeyText, m_pki->caCertificate);
    // The no-progress limit is far away: only the connect limit can end this call in time.
    API::setLimits({std::chrono::milliseconds(300), std::chrono::seconds(120)});

    APIResponse response;
    QVERIFY(finish(API::get(QStringLiteral("vaults")), response));
    QCOMPARE(response.code, 503);
    QCOMPARE(dumped(response.data), dumped(cantConnect));
    QVERIFY(tlsPeer.requests().isEmpty());
}

// A redirect is handed to the caller like any other status, with its sealed body opened.
void TestApi::redirectIsNotFollowed() {
    PeerAnswer answer = PeerAnswer::raw(302, "application/json", sealedAnswer(Json{{"moved", true}}));
    answer.extraHeaders.emplace_back("Location", "/elsewhere");
    m_peer->setAnswer(answer);

    APIResponse response;
    QVERIFY(finish(API::get(QStringLiteral("vaults")), response));
    QCOMPARE(response.code, 302);
    QCOMPARE(dumped(response.data), dumped(Json{{"moved", true}}));
    // Following the Location header would have produced a second request, for "/elsewhere".
    QCOMPARE(m_peer->requests().size(), 1);
}

// Two calls are started back to back with the globals changed in between. Each must carry the
// values that were current when it was called, not those current when it is finally sent.
void TestApi::headersInOrderReadAtCallTime() {
    const QFuture<APIResponse> first = API::put(QStringLiteral("vaults/v1/share"), Json{{"share", true}});
    // Changed before the event loop has run: the first call must already hold its values.
    Storage::deviceHash = QStringLiteral("second-device");
    Storage::sessionToken = QStringLiteral("session-token-2");
    AppConstants::selectedLocale = {QStringLiteral("EN"), QString()};
    const QFuture<APIResponse> second = API::get(QStringLiteral("vaults"));

    APIResponse response;
    QVERIFY(finish(first, response));
    QVERIFY(finish(second, response));
    QCOMPARE(m_peer->requests().size(), 2);

    // The two calls run on separate connections, so their order of arrival is not fixed; the
    // method tells them apart.
    const RecordedRequest* put = nullptr;
    const RecordedRequest* get = nullptr;
    for (const RecordedRequest& request : m_peer->requests()) {
        (request.method == "PUT" ? put : get) = &request;
    }
    QVERIFY(put && get);

    // The "<absent>" fallback makes a missing header show up in the failure message as something
    // other than an empty value.
    QCOMPARE(put->header("X-User-Locale").value_or("<absent>"), QByteArray("DE_de"));
    QCOMPARE(put->header("X-Device-ID-HASH").value_or("<absent>"),
             QByteArray("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"));
    QCOMPARE(put->header("Authorization").value_or("<absent>"), QByteArray("Bearer session-token-1"));
    QCOMPARE(put->header("Content-Type").value_or("<absent>"),
             QByteArray("application/x-www-form-urlencoded; charset=utf-8"));

    // With an empty second part the underscore is dropped too: "EN", not "EN_".
    QCOMPARE(get->header("X-User-Locale").value_or("<absent>"), QByteArray("EN"));
    QCOMPARE(get->header("X-Device-ID-HASH").value_or("<absent>"), QByteArray("second-device"));
    QCOMPARE(get->header("Authorization").value_or("<absent>"), QByteArray("Bearer session-token-2"));
    // A GET has no body, and so announces no content type.
    QVERIFY(!get->header("Content-Type"));
    QVERIFY(get->body.isEmpty());

    for (const RecordedRequest* request : {put, get}) {
        const QList<QByteArray> names = request->headerNames();
        const qsizetype locale = names.indexOf("x-user-locale");
        const qsizetype device = names.indexOf("x-device-id-hash");
        const qsizetype authorization = names.indexOf("authorization");
        // indexOf() gives -1 for a missing name. Requiring locale to be at least 0 and each later
        // index to be larger therefore checks both the presence of all three headers and their
        // order.
        QVERIFY2(locale >= 0 && locale < device && device < authorization, names.join(' ').constData());
        // Each header once: a duplicate would let the service pick either value.
        QCOMPARE(names.count("x-device-id-hash"), 1);
        QCOMPARE(names.count("authorization"), 1);
    }
}

// The addAuthToken column has an effect only for POST, where the session token is sent only on
// request. The other methods send it whenever there is one.
void TestApi::authorization_data() {
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<bool>("addAuthToken");
    QTest::addColumn<bool>("hasToken");
    QTest::addColumn<bool>("expected");

    QTest::newRow("GET") << QByteArray("GET") << false << true << true;
    QTest::newRow("PUT") << QByteArray("PUT") << false << true << true;
    QTest::newRow("PATCH") << QByteArray("PATCH") << false << true << true;
    QTest::newRow("DELETE") << QByteArray("DELETE") << false << true << true;
    QTest::newRow("POST without addAuthToken, session active")
        << QByteArray("POST") << false << true << false;
    QTest::newRow("POST with addAuthToken") << QByteArray("POST") << true << true << true;
    QTest::newRow("GET without a session token") << QByteArray("GET") << false << false << false;
    // Asking for the token when there is none leaves the header out; the call itself still goes
    // through.
    QTest::newRow("POST with addAuthToken, no session token") << QByteArray("POST") << true << false << false;
}

void TestApi::authorization() {
    QFETCH(QByteArray, method);
    QFETCH(bool, addAuthToken);
    QFETCH(bool, hasToken);
    QFETCH(bool, expected);

    // init() has set a token, so the rows without one have to remove it before the call.
    if (!hasToken) {
        Storage::sessionToken.reset();
    }
    const QString path = QStringLiteral("vaults/v1");
    const Json body{{"name", "x"}};
    QFuture<APIResponse> future;
    if (method == "GET") {
        future = API::get(path);
    } else if (method == "PUT") {
        future = API::put(path, body);
    } else if (method == "PATCH") {
        future = API::patch(path, body);
    } else if (method == "DELETE") {
        future = API::del(path);
    } else {
        future = API::post(path, body, addAuthToken);
    }
    APIResponse response;
    QVERIFY(finish(future, response));
    QCOMPARE(response.code, 200);
    QCOMPARE(m_peer->requests().size(), 1);
    const RecordedRequest& request = m_peer->requests().first();
    QCOMPARE(request.method, method);
    // The path given to the call is appended to the base URL after a single slash.
    QCOMPARE(request.target, QByteArray("/vaults/v1"));
    if (expected) {
        QCOMPARE(request.header("Authorization").value_or("<absent>"), QByteArray("Bearer session-token-1"));
    } else {
        // The header must be missing altogether; one with an empty token would fail here.
        QVERIFY(!request.header("Authorization"));
    }
}

// Two calls run one after the other, where an idle connection could have been reused, and two
// overlap. All four must use different connections.
void TestApi::eachCallHasItsOwnConnection() {
    APIResponse response;
    QVERIFY(finish(API::get(QStringLiteral("vaults")), response));
    QVERIFY(finish(API::post(QStringLiteral("vaults/create"), Json::object(), true), response));
    const QFuture<APIResponse> a = API::get(QStringLiteral("a"));
    const QFuture<APIResponse> b = API::del(QStringLiteral("b"));
    QVERIFY(finish(a, response));
    QVERIFY(finish(b, response));

    QCOMPARE(m_peer->requests().size(), 4);
    QSet<int> connections;
    for (const RecordedRequest& request : m_peer->requests()) {
        // Lower-cased first, because the value of this header is not case-sensitive.
        QCOMPARE(request.header("Connection").value_or("<absent>").toLower(), QByteArray("close"));
        connections.insert(request.connection);
    }
    QCOMPARE(connections.size(), 4);
}

void TestApi::sentBodyOpensToTheObject_data() {
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("object");

    QTest::newRow("empty object") << QByteArray("POST") << QByteArray("{}");
    // The members are deliberately not in alphabetical order: sorting would put "icon" before
    // "name" and fail the comparison.
    QTest::newRow("key order kept")
        << QByteArray("PATCH")
        << QByteArray(R"({"name":"n","icon":"lock","password":"","remove_password":true})");
    // The plaintext contains characters with a meaning in form encoding, so escaping applied at
    // the wrong layer would change it.
    QTest::newRow("umlauts and emoji")
        << QByteArray("PUT") << QByteArray(R"({"name":"Jürgen Öztürk","notes":"Schlüssel 🔐 ß + / = & %"})");
    Json large{{"name", "big"}, {"notes", std::string(1024 * 1024, 'x')}};
    // The characters added at the end take 2 + 2 + 2 + 4 = 10 bytes, so the value is 1048569 + 10
    // = 1048579 bytes long. Multi-byte characters in last place make a cut-off or split body easy
    // to notice.
    large["notes"] = std::string(1024 * 1024 - 7, 'n') + "äöü🔐";
    QTest::newRow("1 MiB") << QByteArray("POST") << dumped(large);
}

// Sends the object, opens the recorded body with the test key and compares the serialized texts,
// so a change in member order fails as well as a change in value.
void TestApi::sentBodyOpensToTheObject() {
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, object);
    const Json sent = Json::parse(object.toStdString());

    QFuture<APIResponse> future;
    if (method == "POST") {
        future = API::post(QStringLiteral("vaults/v1/add"), sent, true);
    } else if (method == "PUT") {
        future = API::put(QStringLiteral("vaults/v1/share"), sent);
    } else {
        future = API::patch(QStringLiteral("vaults/v1"), sent);
    }
    APIResponse response;
    QVERIFY(finish(future, response));
    QCOMPARE(m_peer->requests().size(), 1);
    const RecordedRequest& request = m_peer->requests().first();
    QCOMPARE(request.method, method);
    QCOMPARE(request.header("Content-Type").value_or("<absent>"),
             QByteArray("application/x-www-form-urlencoded; charset=utf-8"));

    // Base64's "+", "/" and "=" travel escaped: the values hold only letters, digits and escapes.
    static const QRegularExpression shape(
        QStringLiteral("^ciphertext=[A-Za-z0-9%]+&iv=[A-Za-z0-9%]+&tag=[A-Za-z0-9%]+$"));
    // Also fixes the order of the three fields, on which the index-based access in
    // freshIvPerBody() relies.
    QVERIFY(shape.match(QString::fromLatin1(request.body)).hasMatch());

    const std::optional<Json> opened = openFormBody(request.body);
    QVERIFY(opened);
    QCOMPARE(dumped(*opened), dumped(sent));
}

// Sends the same object twice under the same key. With a constant IV both bodies would be
// identical and reveal that their contents are equal.
void TestApi::freshIvPerBody() {
    const Json body{{"share", true}};
    APIResponse response;
    QVERIFY(finish(API::put(QStringLiteral("s"), body), response));
    QVERIFY(finish(API::put(QStringLiteral("s"), body), response));
    QCOMPARE(m_peer->requests().size(), 2);
    const auto first = protocol::formDecode(m_peer->requests()[0].body.toStdString());
    const auto second = protocol::formDecode(m_peer->requests()[1].body.toStdString());
    // Checked before the indexing below. The fields are in the order they are sent: 0 is the
    // ciphertext, 1 the IV and 2 the tag.
    QVERIFY(first && second && first->size() == 3 && second->size() == 3);
    QVERIFY((*first)[1].second != (*second)[1].second);
    QVERIFY((*first)[0].second != (*second)[0].second);
    QCOMPARE(protocol::base64Decode((*first)[1].second)->size(), protocol::envelopeIvSize);
}

void TestApi::badTransportKeySendsNothing() {
    // Eight Base64 characters hold at most six bytes, so this setting cannot be a 32-byte key.
    configure(m_peer->baseUrl(), QStringLiteral("c2hvcnQ="));
    // A direct call to encrypt() throws, whereas the request methods below turn the same problem
    // into a 503 result.
    QVERIFY_THROWS_EXCEPTION(protocol::EnvelopeError, API::encrypt(Json::object()));
    // Each registration covers one message, and Qt Test reports a failure for one that never
    // appears. Two lines therefore demand a warning from both the POST and the PATCH below, and
    // they must come before those calls.
    QTest::ignoreMessage(QtWarningMsg, "request not sent: the transportKey setting is not a 32-byte key");
    QTest::ignoreMessage(QtWarningMsg, "request not sent: the transportKey setting is not a 32-byte key");

    APIResponse response;
    QVERIFY(finish(API::post(QStringLiteral("vaults/create"), Json{{"name", "n"}}, true), response));
    QCOMPARE(response.code, 503);
    QCOMPARE(dumped(response.data), dumped(cantConnect));
    QVERIFY(finish(API::patch(QStringLiteral("vaults/v1"), Json{{"name", "n"}}), response));
    QCOMPARE(response.code, 503);

    // A GET seals nothing and goes out; it must be the first request the peer sees.
    m_peer->setAnswer(PeerAnswer::raw(200, "application/json", "[]"));
    QVERIFY(finish(API::get(QStringLiteral("vaults")), response));
    QCOMPARE(response.code, 200);
    QCOMPARE(m_peer->requests().size(), 1);
    QCOMPARE(m_peer->requests().first().method, QByteArray("GET"));
}

// Each row gives a raw value and the request target it must produce. An empty target means that
// the request must not be sent at all.
void TestApi::variableSegmentStaysOneSegment_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<QByteArray>("expectedTarget");

    // Traced character by character: "/" becomes %2F, "?" becomes %3F, "%" becomes %25 and the
    // blank becomes %20, so the result is a%2Fb%3Fc%25d%20e.
    QTest::newRow("slash, query, percent, blank")
        << QStringLiteral("a/b?c%d e") << QByteArray("/vaults/a%2Fb%3Fc%25d%20e/join");
    QTest::newRow("fragment and plus") << QStringLiteral("#x+y") << QByteArray("/vaults/%23x%2By/join");
    // Blanks at the edges are escaped and not trimmed, so the service receives the value exactly
    // as given.
    QTest::newRow("surrounding blanks") << QStringLiteral(" c0de ") << QByteArray("/vaults/%20c0de%20/join");
    QTest::newRow("non-ASCII") << QStringLiteral("Schlüssel") << QByteArray("/vaults/Schl%C3%BCssel/join");
    // The percent sign is itself escaped, giving %252F. Decoding once then restores the text "%2F"
    // and does not produce a slash.
    QTest::newRow("encoded-looking text") << QStringLiteral("%2F") << QByteArray("/vaults/%252F/join");
    QTest::newRow("escaped dots") << QStringLiteral("%2E%2E") << QByteArray("/vaults/%252E%252E/join");
    // These cannot travel as one segment: the HTTP layer would fold them into the path.
    QTest::newRow("dot-dot is not sent") << QStringLiteral("..") << QByteArray();
    QTest::newRow("dot is not sent") << QStringLiteral(".") << QByteArray();
    QTest::newRow("empty is not sent") << QString() << QByteArray();
}

void TestApi::variableSegmentStaysOneSegment() {
    QFETCH(QString, code);
    QFETCH(QByteArray, expectedTarget);

    APIResponse response;
    QVERIFY(
        finish(API::get(QStringLiteral("vaults/") + endpoints::pathSegment(code) + QStringLiteral("/join")),
               response));
    // To show that nothing was sent, a second call is made: if "/probe" is the only request on
    // record, the first one never reached the peer.
    if (expectedTarget.isEmpty()) {
        QCOMPARE(response.code, 503);
        QCOMPARE(dumped(response.data), dumped(cantConnect));
        QVERIFY(finish(API::get(QStringLiteral("probe")), response));
        QCOMPARE(m_peer->requests().size(), 1);
        QCOMPARE(m_peer->requests().first().target, QByteArray("/probe"));
        return;
    }
    QCOMPARE(response.code, 200);
    QCOMPARE(m_peer->requests().size(), 1);
    const QByteArray target = m_peer->requests().first().target;
    QCOMPARE(target, expectedTarget);
    const QList<QByteArray> segments = target.split('/');
    // The target begins with a slash, so splitting yields an empty first element, then "vaults",
    // the value and "join". An unescaped slash in the value would make it more than four.
    QCOMPARE(segments.size(), 4);
    // Decoding the segment once has to return the original value, which also rules out double
    // escaping.
    QCOMPARE(protocol::percentDecodeSegment(segments[2].toStdString()), std::optional(code.toStdString()));
}

void TestApi::tls_data() {
    QTest::addColumn<bool>("trustTestCa");
    QTest::newRow("test CA configured") << true;
    QTest::newRow("system roots only") << false;
}

// The server and its certificate are the same in both rows; only the configured CA differs.
// Without it the certificate cannot be verified and the call fails.
void TestApi::tls() {
    QFETCH(bool, trustTestCa);
    HttpPeer tlsPeer;
    QVERIFY(tlsPeer.startTls(m_pki->serverCertificate, m_pki->serverKey));
    tlsPeer.setAnswer(PeerAnswer::json(201, protocol::sealReceivedForm(testKey(), Json{{"secure", true}})));
    configure(tlsPeer.baseUrl(), testKeyText, trustTestCa ? m_pki->caCertificate : QString());

    APIResponse response;
    QVERIFY(
        finish(API::post(QStringLiteral("auth/login"), Json{{"email", "e"}, {"password", "p"}}), response));
    if (trustTestCa) {
        QCOMPARE(response.code, 201);
        QCOMPARE(dumped(response.data), dumped(Json{{"secure", true}}));
        QCOMPARE(tlsPeer.requests().size(), 1);
        // The body is sealed over TLS as well, not only on plain connections.
        QCOMPARE(openFormBody(tlsPeer.requests().first().body),
                 std::optional(Json{{"email", "e"}, {"password", "p"}}));
    } else {
        QCOMPARE(response.code, 503);
        QCOMPARE(dumped(response.data), dumped(cantConnect));
        // Certificate verification comes before the request, so the login data never leaves the
        // client.
        QVERIFY(tlsPeer.requests().isEmpty());
    }
}

// Callers may attach their handler after the call has returned. That works only if completion
// always comes later, through the event loop, on the application's thread.
void TestApi::completesOnTheUiThreadAfterReturning() {
    // Immediate failures too: a bad base URL never reaches the network.
    for (const QString& base : {m_peer->baseUrl(), QStringLiteral("not a url")}) {
        configure(base);
        QThread* ranOn = nullptr;
        QFuture<APIResponse> future = API::post(QStringLiteral("auth/login"), Json::object());
        // No event loop has run since the call, so even a failure known at once must not show yet.
        QVERIFY(!future.isFinished());
        QObject context;
        bool ran = false;
        // Attaching the continuation invalidates the original future, so isFinished() had to be
        // read before this point. The context object makes the handler run in the thread that
        // object lives in.
        auto done = future.then(&context, [&](const APIResponse&) {
            ranOn = QThread::currentThread();
            ran = true;
        });
        QVERIFY(QTest::qWaitFor([&] { return ran; }, 20000));
        QCOMPARE(ranOn, QCoreApplication::instance()->thread());
    }
}

// Both calls stall and are ended by the 300 ms limit. One context is destroyed before the event
// loop has run, so its handler must be skipped while the other still runs.
void TestApi::onResponseSkipsDestroyedContext() {
    m_peer->setAnswer(PeerAnswer::stall());
    API::setLimits({std::chrono::seconds(60), std::chrono::milliseconds(300)});

    auto gone = std::make_unique<QObject>();
    QObject alive;
    bool goneRan = false;
    std::optional<APIResponse> aliveResult;
    const QFuture<APIResponse> goneCall = API::get(QStringLiteral("a"));
    API::onResponse(goneCall, gone.get(), [&](const APIResponse&) { goneRan = true; });
    API::onResponse(API::get(QStringLiteral("b")), &alive, [&](const APIResponse& r) { aliveResult = r; });
    gone.reset();

    // Waits for goneCall too: without that, goneRan could be false merely because its call had not
    // finished yet.
    QVERIFY(QTest::qWaitFor([&] { return aliveResult.has_value() && goneCall.isFinished(); }, 20000));
    QCOMPARE(aliveResult->code, 503);
    QVERIFY(!goneRan);
}

// A reset must not leave a caller waiting for ever. The pending future has to finish with a
// result, since finish() rejects one that was cancelled without any.
void TestApi::resetMidCallStillCompletes() {
    m_peer->setAnswer(PeerAnswer::stall());
    const QFuture<APIResponse> future = API::get(QStringLiteral("vaults"));
    // Makes sure the request has reached the peer, so the reset hits a call in progress and not
    // one still waiting to start.
    QVERIFY(m_peer->waitForRequests(1));
    API::reset();

    APIResponse response;
    QVERIFY(finish(future, response));
    QCOMPARE(response.code, 503);
    QCOMPARE(dumped(response.data), dumped(cantConnect));
}

// Provides a QCoreApplication, and with it the event loop the calls need, without requiring a
// display.
QTEST_GUILESS_MAIN(TestApi)
#include "tst_api.moc"
