/*
 * Runs a real service on loopback and checks its HTTP transport: framing, limits, sealing,
 * routing, logging and TLS. Requests come either from the app's own API client or as raw bytes,
 * for input that client would not produce. Before a test, init starts a server around a fresh stub
 * handler and points the client at it; the stub's reply shapes the answer, and its list of
 * requests shows what got past the transport. Tests needing other limits, threads or certificates
 * replace the server and point the client at the new one. Client and service share m_key, so
 * answers, refusals included, can be opened and read.
 */
#include "service/transport/request_codec.h"
#include "transport_fixture.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <core/api.h>
#include <core/app_config.h>
#include <core/app_constants.h>
#include <core/storage.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTest>
#include <sys/socket.h>
#include <unistd.h>

using namespace tessaly;
using namespace tessaly::test;
using namespace Qt::StringLiterals;

namespace {

// init stores these two for the client. sealedCallsReachHandler expects them back in the request
// the handler sees, and accessLogNamesNoSecrets expects them nowhere in the log, so they have to
// be distinctive enough not to turn up in a line by chance.
const QString sessionToken = u"tok-7f3a9c1e55d2"_s;
const QString deviceHash = u"devhash-0c4b7a12e9"_s;
// Has to equal the limit the service applies when its configuration is left alone, since the size
// tests sit right on it: 1048576 bytes are still read, 1048577 are answered with 413.
constexpr std::size_t bodyLimit = 1024 * 1024;

// Lines in extraHeaders must each bring their own CRLF, because only the blank line is added after
// them. No Connection header is sent, so under HTTP/1.1 the connection may stay open, which the
// pipelining test relies on.
QByteArray httpRequest(const QByteArray& method, const QByteArray& target, const QByteArray& body = {},
                       const QByteArray& extraHeaders = {}) {
    QByteArray request = method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders;
    // A POST states its length even when it is empty ("Content-Length: 0"), while a GET without a
    // body carries none. A caller that sets Transfer-Encoding gets no length at all, since a
    // message with both is one of the cases framing_data expects to be refused. The search is
    // case-sensitive, so the header must be spelled exactly like this.
    if ((!body.isEmpty() || method == "POST") && !extraHeaders.contains("Transfer-Encoding"))
        request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    return request + "\r\n" + body;
}

QByteArray formRequest(const QByteArray& form,
                       const QByteArray& contentType = "application/x-www-form-urlencoded") {
    return httpRequest("POST", "/things", form, "Content-Type: " + contentType + "\r\n");
}

// Builds the body the service expects in a POST: the sealed object's three parts as form fields.
// Base64 may contain '+', '/' and '=', and a bare '+' reads as a space in a form, so the fields go
// through formEncode instead of being joined by hand. Sealing the same object twice gives two
// different messages, which replayedBodyRefused depends on.
QByteArray sealedForm(const protocol::Bytes& key, const Json& body) {
    const Json envelope = protocol::sealSentForm(key, body);
    return QByteArray::fromStdString(protocol::formEncode(
        {{"ciphertext", envelope.at("ciphertext")}, {"iv", envelope.at("iv")}, {"tag", envelope.at("tag")}}));
}

// Frames a body in HTTP chunks of at most 64 KiB, each led by its size in hex. A body of 1048577
// bytes becomes sixteen chunks headed "10000" and one headed "1", then the zero chunk that ends
// it. An empty body yields the zero chunk alone.
QByteArray chunked(const QByteArray& body) {
    QByteArray out;
    for (qsizetype at = 0; at < body.size(); at += 65536) {
        const QByteArray chunk = body.mid(at, 65536);
        out += QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// The plaintext bytes of a sealed answer, without parsing them; empty when it does not open.
QByteArray rawPlaintext(const QByteArray& body, const protocol::Bytes& key) {
    // A body that is not JSON, or lacks a member, throws here; the empty result is kept for an
    // envelope that has the right shape but cannot be decoded or opened.
    const Json outer = Json::parse(body.toStdString());
    const Json& envelope = outer.at("encrypted");
    protocol::Bytes tag;
    // The tag travels as a JSON array of byte values under "data", unlike the ciphertext and the
    // IV, which are Base64 strings.
    for (const Json& b : envelope.at("tag").at("data"))
        tag.push_back(b.get<std::uint8_t>());
    const auto ciphertext = protocol::base64Decode(envelope.at("ciphertext").get<std::string>());
    const auto iv = protocol::base64Decode(envelope.at("iv").get<std::string>());
    // The IV's length is checked before decryption, so gcmDecrypt is handed only an IV of the
    // envelope's size.
    if (!ciphertext || !iv || iv->size() != protocol::envelopeIvSize)
        return {};
    const protocol::Bytes plain = protocol::gcmDecrypt(key, *iv, *ciphertext, tag);
    return QByteArray(reinterpret_cast<const char*>(plain.data()), qsizetype(plain.size()));
}

// A TLS handshake with the given TLS 1.2 suites (or TLS 1.3 with its defaults when empty);
// true when the service took it. The client itself refuses nothing.
bool tlsHandshake(quint16 port, const QByteArray& tls12Ciphers) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    // At OpenSSL's default security level the client could drop old suites from its own offer, and
    // the handshake would then fail on this side without asking the service anything. Level 0 lets
    // them be offered. The certificate is not checked either, as a client context verifies nothing
    // unless told to.
    SSL_CTX_set_security_level(context, 0);
    if (tls12Ciphers.isEmpty()) {
        SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
    } else {
        // The cipher list governs TLS 1.2 and below only; TLS 1.3 suites are set separately and
        // stay enabled. Without this cap both sides would agree on TLS 1.3 and the suites under
        // test would never come into play.
        SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
        if (SSL_CTX_set_cipher_list(context, tls12Ciphers.constData()) != 1) {
            SSL_CTX_free(context);
            qWarning("the test's OpenSSL does not know %s", tls12Ciphers.constData());
            return false;
        }
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool done = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        // SSL_connect returns 1 only for a completed handshake; 0 and negative values both mean it
        // failed. SSL_set_fd does not pass the descriptor's ownership to the SSL object, which is
        // why the socket is closed separately below.
        done = SSL_connect(ssl) == 1;
        SSL_free(ssl);
    }
    ::close(fd);
    SSL_CTX_free(context);
    return done;
}

} // namespace

// Qt Test runs the private slots as tests and feeds each one the rows of the slot with the same
// name plus "_data". init and cleanup run around every row, not just every test, so a row starts
// with a new server, an empty stub and no memory of bodies sent by an earlier row.
class TestRest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void sealedCallsReachHandler_data();
    void sealedCallsReachHandler();
    void headersReadInAnyCase();
    void refusedBeforeHandler_data();
    void refusedBeforeHandler();
    void oversizedBodyFromClient();
    void framing_data();
    void framing();
    void headerDeadline_data();
    void headerDeadline();
    void connectionBudget();
    void replayedBodyRefused();
    void expectContinue_data();
    void expectContinue();
    void keepAliveServesPipelinedRequests();
    void droppedConnectionsLeaveServiceRunning_data();
    void droppedConnectionsLeaveServiceRunning();
    void handlerRunsOffTheIoThreads();
    void answerMadeAsTextIsSealedAsIs();
    void sealedTextBodyHoldsTheTextExactly_data();
    void sealedTextBodyHoldsTheTextExactly();
    void handlerFailureIsSealed500_data();
    void handlerFailureIsSealed500();
    void accessLogNamesNoSecrets();
    void healthCheck_data();
    void healthCheck();
    void tlsServesTrustedClientsOnly_data();
    void tlsServesTrustedClientsOnly();
    void tlsSuites_data();
    void tlsSuites();

private:
    // Replaces the running server with one whose configuration went through adjust, keeping the
    // stub. Call it before sending anything: connections to the former server end with it.
    void restart(const std::function<void(service::ServerConfig&)>& adjust);
    void useService(const QString& baseUrl, const QString& caFile = {});
    // Makes one ordinary call and expects the stub's default answer, so it cannot be used once a
    // test has set m_stub->reply. A failed check inside it returns from this helper only; the
    // calling test goes on, though it is recorded as failed.
    void verifyStillServing();

    // The key both ends use for the whole run.
    protocol::Bytes m_key;
    // A valid key the service does not hold, for a message that is well formed and yet cannot be
    // opened.
    protocol::Bytes m_otherKey;
    // Declared before m_server because the server works on this object: members are destroyed in
    // reverse order, so the server goes first here too, as it does in cleanup.
    std::unique_ptr<StubHandler> m_stub;
    std::unique_ptr<RunningServer> m_server;
    // The two certificate directories are members because a QTemporaryDir deletes its files when
    // destroyed, and the certificates are used again by later rows of tlsSuites. Separate
    // directories keep the EC and the RSA files apart.
    QTemporaryDir m_ecDir;
    QTemporaryDir m_rsaDir;
    std::map<bool, TestCertificates> m_certificates; // by "the server key is RSA"
};

void TestRest::healthCheck_data() {
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<bool>("storeAnswers");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");

    // The rows pair the store's state with the method: a silent store turns 200 into 503, while a
    // POST is turned down with 405 even though the store answers.
    QTest::newRow("store answers") << QByteArray("GET") << true << 200 << QByteArray("ok\n");
    QTest::newRow("store silent") << QByteArray("GET") << false << 503 << QByteArray("unavailable\n");
    QTest::newRow("post") << QByteArray("POST") << true << 405 << QByteArray("only GET and HEAD\n");
}

// Outside the sealed interface: plain text that tells whether the store answers and nothing else,
// and reaches no handler call.
void TestRest::healthCheck() {
    QFETCH(QByteArray, method);
    QFETCH(bool, storeAnswers);
    QFETCH(int, status);
    QFETCH(QByteArray, body);

    m_stub->storeAnswers = storeAnswers;
    const RawAnswer answer = rawExchange(
        m_server->port(), method + " /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
    QCOMPARE(answer.status, status);
    QCOMPARE(answer.body, body);
    QCOMPARE(answer.header("Content-Type"), QByteArray("text/plain; charset=utf-8"));
    QCOMPARE(answer.header("Server"), QByteArray());
    // The store is asked through the stub, yet nothing may be recorded as a request: the check
    // must not take the path that sealed calls take.
    QVERIFY(m_stub->requests().empty());
}

void TestRest::initTestCase() {
    // Random for each run, so no test can depend on particular key bytes. Client and service get
    // the same m_key, through useService and the RunningServer constructor.
    m_key = protocol::randomBytes(protocol::transportKeySize);
    m_otherKey = protocol::randomBytes(protocol::transportKeySize);
}

// The order matters: the server needs the stub it will call, and the client can be configured only
// when the server is up, since the address comes from baseUrl().
void TestRest::init() {
    Storage::sessionToken = sessionToken;
    Storage::deviceHash = deviceHash;
    AppConstants::selectedLocale = AppLocale{u"DE"_s, u"de"_s};
    m_stub = std::make_unique<StubHandler>();
    m_server = std::make_unique<RunningServer>(*m_stub, m_key);
    useService(m_server->baseUrl());
}

void TestRest::cleanup() {
    // The server goes before the stub, so that no handler call can still be running on a stub that
    // is gone. The rest clears process-wide state, which would otherwise carry a token, a locale
    // or a dead server's address into the next row.
    m_server.reset();
    m_stub.reset();
    Storage::sessionToken.reset();
    Storage::deviceHash.clear();
    AppConstants::reset();
    AppConfig::setCurrent({});
    API::reset();
}

void TestRest::restart(const std::function<void(service::ServerConfig&)>& adjust) {
    // Resetting first ends the former server before the next one starts; a bare assignment would
    // build the new one while the old one was still running. The stub is kept, so a reply set
    // earlier and the requests recorded so far stay valid, but the address has to be handed to the
    // client again.
    m_server.reset();
    m_server = std::make_unique<RunningServer>(*m_stub, m_key, adjust);
    useService(m_server->baseUrl());
}

// Builds the configuration from scratch, so whatever is not set here has its default, and a CA
// file from an earlier call does not linger. API::reset comes after setCurrent, when the new
// address and key are already in place.
void TestRest::useService(const QString& baseUrl, const QString& caFile) {
    AppConfig config;
    config.serviceBaseUrl = baseUrl;
    config.transportKey = keyText(m_key);
    config.caCertificates = caFile;
    AppConfig::setCurrent(config);
    API::reset();
}

void TestRest::verifyStillServing() {
    // Counting from the present number lets a test call this at any point, whether or not the stub
    // has already seen requests.
    const auto before = m_stub->requests().size();
    const APIResponse response = awaitResponse(API::get(u"vaults"_s));
    QCOMPARE(response.code, 200);
    QCOMPARE(dumped(response.data), dumped(Json{{"ok", true}}));
    QCOMPARE(m_stub->requests().size(), before + 1);
}

void TestRest::sealedCallsReachHandler_data() {
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path"); // as the client sends it, already encoded
    QTest::addColumn<QStringList>("segments");
    QTest::addColumn<bool>("withToken");
    QTest::addColumn<int>("status");

    // The path must be split at its slashes before the escapes are decoded.
    // "things/a%2Fb/x%20y%3Fz" gives three segments, with "a/b" whole and the "?" inside "x y?z"
    // not starting a query; decoding first would give four and cut off the end.
    QTest::newRow("POST, %2F stays in its segment")
        << QByteArray("POST") << u"things/a%2Fb/x%20y%3Fz"_s << QStringList{u"things"_s, u"a/b"_s, u"x y?z"_s}
        << true << 201;
    QTest::newRow("POST without token")
        << QByteArray("POST") << u"auth/login"_s << QStringList{u"auth"_s, u"login"_s} << false << 200;
    QTest::newRow("PUT") << QByteArray("PUT") << u"vaults/v1/share"_s
                         << QStringList{u"vaults"_s, u"v1"_s, u"share"_s} << true << 200;
    QTest::newRow("PATCH, UTF-8 segment") << QByteArray("PATCH") << u"vaults/%C3%BCml%C3%A4ut"_s
                                          << QStringList{u"vaults"_s, u"ümläut"_s} << true << 200;
    // Escapes are decoded exactly once: "50%25" becomes "50%". A second pass would meet a lone
    // percent sign with no digits after it.
    QTest::newRow("GET, escaped percent")
        << QByteArray("GET") << u"vaults/50%25"_s << QStringList{u"vaults"_s, u"50%"_s} << true << 200;
    QTest::newRow("DELETE") << QByteArray("DELETE") << u"vaults/v1/e%2F1"_s
                            << QStringList{u"vaults"_s, u"v1"_s, u"e/1"_s} << true << 200;
    // A 404 chosen by the handler must reach the client with its body, just like the 201 in the
    // first row; the transport passes the handler's status on.
    QTest::newRow("refusal from the handler")
        << QByteArray("GET") << u"nothing/here"_s << QStringList{u"nothing"_s, u"here"_s} << true << 404;
}

void TestRest::sealedCallsReachHandler() {
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(QStringList, segments);
    QFETCH(bool, withToken);
    QFETCH(int, status);

    // Text outside ASCII and characters that mean something in a form ("+", "=", "&", "%20") are
    // part of the values, so one unescaping too many or too few on either side would change them.
    const Json body{{"name", "Grüße 🔑"}, {"notes", "a+b=c&d%20"}, {"count", 5}};
    // The reply echoes method and body, so a single answer shows both directions at once: what the
    // handler was given and what the client could open.
    m_stub->reply = [status](const service::ApiRequest& request) {
        return service::ApiReply{status, Json{{"method", request.method}, {"echo", request.body}}};
    };

    QFuture<APIResponse> future;
    if (method == "POST")
        future = API::post(path, body, withToken);
    else if (method == "PUT")
        future = API::put(path, body);
    else if (method == "PATCH")
        future = API::patch(path, body);
    else if (method == "GET")
        future = API::get(path);
    else
        future = API::del(path);
    const APIResponse response = awaitResponse(future);

    // GET and DELETE send no body, and the handler then sees an empty object rather than null or
    // nothing.
    const bool hasBody = method == "POST" || method == "PUT" || method == "PATCH";
    QCOMPARE(response.code, status);
    QCOMPARE(dumped(response.data),
             dumped(Json{{"method", method.toStdString()}, {"echo", hasBody ? body : Json::object()}}));

    const auto requests = m_stub->requests();
    QCOMPARE(requests.size(), std::size_t{1});
    const auto& request = requests.front();
    QCOMPARE(request.method, method.toStdString());
    QStringList received;
    for (const auto& segment : request.segments)
        received.append(QString::fromStdString(segment));
    QCOMPARE(received, segments);
    QCOMPARE(dumped(request.body), dumped(hasBody ? body : Json::object()));
    QCOMPARE(request.locale, std::string("DE_de"));
    QCOMPARE(request.deviceHash, deviceHash.toStdString());
    // Without a token the field has to be absent, not an empty string, so a handler can tell an
    // anonymous call from one with a blank token. Only API::post takes the flag, which is why the
    // row without a token is a POST.
    QCOMPARE(request.bearerToken, withToken ? std::optional(sessionToken.toStdString()) : std::nullopt);
    QCOMPARE(request.clientAddress, std::string("127.0.0.1"));
}

void TestRest::headersReadInAnyCase() {
    // Besides the case of names and of the word "Bearer", this covers spacing: two blanks before
    // the token and one after it must not become part of it. The query "?code=1" must be left out
    // of the segments, so "vaults" stands alone.
    const RawAnswer answer = rawExchange(
        m_server->port(), httpRequest("GET", "/vaults?code=1", {},
                                      "authorization: bEaReR  tok-lower \r\nx-device-id-hash: dev-lower\r\n"
                                      "X-USER-LOCALE: en_GB\r\n"));
    QCOMPARE(answer.status, 200);
    const auto requests = m_stub->requests();
    QCOMPARE(requests.size(), std::size_t{1});
    QCOMPARE(requests.front().segments, std::vector<std::string>{"vaults"});
    QCOMPARE(requests.front().bearerToken, std::optional<std::string>("tok-lower"));
    QCOMPARE(requests.front().deviceHash, std::string("dev-lower"));
    QCOMPARE(requests.front().locale, std::string("en_GB"));
}

void TestRest::refusedBeforeHandler_data() {
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");

    const Json body{{"name", "n"}};
    // Sealed separately from the envelope below: this one is a finished form to be padded, while
    // the envelope's parts are combined into forms that are incomplete, doubled or damaged.
    const QByteArray good = sealedForm(m_key, body);
    const Json envelope = protocol::sealSentForm(m_key, body);
    const auto form = [&](protocol::FormFields fields) {
        return QByteArray::fromStdString(protocol::formEncode(fields));
    };
    const std::string ct = envelope.at("ciphertext");
    const std::string iv = envelope.at("iv");
    const std::string tag = envelope.at("tag");

    QTest::newRow("form without tag") << formRequest(form({{"ciphertext", ct}, {"iv", iv}})) << 400;
    QTest::newRow("form field twice")
        << formRequest(form({{"ciphertext", ct}, {"iv", iv}, {"tag", tag}, {"iv", iv}})) << 400;
    QTest::newRow("bad escape in form") << formRequest("ciphertext=%zz&iv=a&tag=b") << 400;
    QTest::newRow("empty body") << formRequest({}) << 400;
    QTest::newRow("not a form") << formRequest(QByteArray::fromStdString(envelope.dump()), "application/json")
                                << 400;
    // Every field is present and decodes, so this row fails only when the envelope is opened with
    // the service's own key.
    QTest::newRow("envelope under another key") << formRequest(sealedForm(m_otherKey, body)) << 400;
    QTest::newRow("tag not Base64") << formRequest(form({{"ciphertext", ct}, {"iv", iv}, {"tag", "!!"}}))
                                    << 400;
    QTest::newRow("bad escape in path") << httpRequest("GET", "/vaults/a%zz") << 400;
    QTest::newRow("absolute-form target") << httpRequest("GET", "http://127.0.0.1/vaults") << 400;
    QTest::newRow("not HTTP") << QByteArray("HELLO THERE\r\n\r\n") << 400;
    QTest::newRow("unknown method") << httpRequest("BREW", "/vaults") << 405;
    QTest::newRow("OPTIONS") << httpRequest("OPTIONS", "/vaults") << 405;
    // For a valid form of G bytes, "&pad=" adds 5 and the filler 1048576 - G - 4, which makes
    // 1048577 in all, one more than allowed. The announced length is already too large.
    QTest::newRow("body one byte over the limit")
        << formRequest(good + "&pad=" + QByteArray(qsizetype(bodyLimit) - good.size() - 4, 'p')) << 413;
    // A chunked request announces no length, so the service can find the excess only by adding up
    // what arrives.
    QTest::newRow("chunked body over the limit")
        << httpRequest("POST", "/things", chunked(QByteArray(qsizetype(bodyLimit) + 1, 'c')),
                       "Transfer-Encoding: chunked\r\nContent-Type: application/x-www-form-urlencoded\r\n")
        << 413;
    QTest::newRow("header block too large")
        << httpRequest("GET", "/vaults", {}, "X-Filler: " + QByteArray(20000, 'f') + "\r\n") << 431;
}

void TestRest::refusedBeforeHandler() {
    QFETCH(QByteArray, request);
    QFETCH(int, status);

    const RawAnswer answer = rawExchange(m_server->port(), request);
    QCOMPARE(answer.status, status);
    QCOMPARE(answer.header("Content-Type"), QByteArray("application/json; charset=utf-8"));
    // A refusal is sealed like any other answer, even where the request could not be read as HTTP
    // at all, so the client has one format to open whatever happened.
    const auto opened = openAnswer(answer.body, m_key);
    QVERIFY2(opened.has_value(), answer.body.constData());
    QVERIFY(opened->at("message").is_string());
    QVERIFY(!opened->at("message").get<std::string>().empty());
    // HTTP requires a 405 answer to list the methods the resource does support.
    if (status == 405)
        QCOMPARE(answer.header("Allow"), QByteArray("GET, POST, PUT, PATCH, DELETE"));
    QVERIFY(m_stub->requests().empty());

    verifyStillServing();
}

void TestRest::oversizedBodyFromClient() {
    // Exactly at the limit the body is read in full (and then refused as no form).
    const RawAnswer atLimit =
        rawExchange(m_server->port(), formRequest(QByteArray(qsizetype(bodyLimit), 'a')));
    QCOMPARE(atLimit.status, 400);

    // The text alone is as long as the limit, and Base64 turns three bytes into four characters,
    // so the form comes to about 1.4 million bytes. The client has to come away with the sealed
    // refusal rather than a broken connection.
    const APIResponse response =
        awaitResponse(API::post(u"things"_s, Json{{"notes", std::string(bodyLimit, 'n')}}, true));
    QCOMPARE(response.code, 413);
    QVERIFY(response.data.at("message").is_string());
    QVERIFY(m_stub->requests().empty());
    verifyStillServing();
}

void TestRest::framing_data() {
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("served");

    // What follows a refused head would be read as a request of its own if the connection
    // stayed open.
    const QByteArray smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    const QByteArray form = sealedForm(m_key, Json{{"n", 3}});
    // Ends after a header line without the blank line, so each row adds its own framing headers
    // and then closes the head itself.
    const QByteArray post =
        "POST /things HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n";
    QTest::newRow("coding other than chunked")
        << post + "Transfer-Encoding: gzip\r\n\r\n" + smuggled << false;
    QTest::newRow("chunked not last")
        << post + "Transfer-Encoding: chunked, gzip\r\n\r\n" + chunked(smuggled) << false;
    QTest::newRow("chunked after another coding")
        << post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked(smuggled) << false;
    QTest::newRow("codings on two lines")
        << post + "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(smuggled)
        << false;
    QTest::newRow("chunked twice") << post + "Transfer-Encoding: chunked, chunked\r\n\r\n" + chunked(smuggled)
                                   << false;
    QTest::newRow("transfer coding in HTTP/1.0")
        << "POST /things HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(form) + smuggled
        << false;
    // The two headers disagree on where the body ends. The 35 bytes of the inner request are sent
    // as a chunk headed "23"; a reader going by the length would stop after "23", CR, LF and "G",
    // while one going by the chunks would run to the zero chunk.
    QTest::newRow("length and chunked")
        << post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(smuggled) << false;
    QTest::newRow("HTTP/1.1 without Host") << "GET /vaults HTTP/1.1\r\n\r\n" + smuggled << false;
    QTest::newRow("Host twice") << "GET /vaults HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + smuggled << false;
    // The counterpart to the refusals above: a coding name is matched without regard to case or to
    // blanks around it, so this request is served.
    QTest::newRow("chunked in capitals")
        << post + "Transfer-Encoding:  Chunked \r\n\r\n" + chunked(form) << true;
    // Host is mandatory only from HTTP/1.1 on, so the head refused further up is accepted here
    // under the older version.
    QTest::newRow("HTTP/1.0 without Host") << QByteArray("GET /vaults HTTP/1.0\r\n\r\n") << true;
}

void TestRest::framing() {
    QFETCH(QByteArray, request);
    QFETCH(bool, served);

    // A refused request's connection closes, so looking for a second answer takes no time.
    const auto answers = rawExchange(m_server->port(), request, served ? 1 : 2);
    QVERIFY(!answers.empty());
    if (served) {
        QCOMPARE(answers.front().status, 200);
        QCOMPARE(m_stub->requests().size(), std::size_t{1});
        return;
    }
    // Two answers were asked for and just one may come: a second would mean that bytes after the
    // refused head had been taken for a request.
    QCOMPARE(answers.size(), std::size_t{1});
    QCOMPARE(answers.front().status, 400);
    QVERIFY(answers.front().connectionClosed);
    QVERIFY(openAnswer(answers.front().body, m_key).has_value());
    QVERIFY(m_stub->requests().empty());
    verifyStillServing();
}

void TestRest::headerDeadline_data() {
    QTest::addColumn<bool>("tls");
    QTest::newRow("plain") << false;
    QTest::newRow("TLS, no ClientHello") << true;
}

void TestRest::headerDeadline() {
    QFETCH(bool, tls);
    QTemporaryDir dir;
    const TestCertificates certificates = tls ? makeTestCertificates(dir) : TestCertificates{};
    if (tls && certificates.caFile.isEmpty())
        QSKIP(qPrintable(certificates.error));
    // One second keeps the test short and stays well below the 8 seconds the loop further down is
    // prepared to wait.
    restart([&](service::ServerConfig& config) {
        config.limits.headerTimeout = std::chrono::seconds(1);
        config.tlsCertFile = certificates.certFile.toStdString();
        config.tlsKeyFile = certificates.keyFile.toStdString();
    });

    QElapsedTimer clock;
    clock.start();
    QTcpSocket silent;
    // Connects and never sends a byte, so its time has to run from the connection itself and not
    // from the first data received.
    silent.connectToHost(u"127.0.0.1"_s, m_server->port());
    QVERIFY(silent.waitForConnected(10000));
    QTcpSocket trickling;
    trickling.connectToHost(u"127.0.0.1"_s, m_server->port());
    QVERIFY(trickling.waitForConnected(10000));
    QTcpSocket keptAlive;
    QByteArray received;
    if (!tls) {
        keptAlive.connectToHost(u"127.0.0.1"_s, m_server->port());
        QVERIFY(keptAlive.waitForConnected(10000));
        keptAlive.write(httpRequest("GET", "/first"));
        QCOMPARE(readAnswer(keptAlive, received).status, 200);
    }

    // A header line now and then does not keep a connection whose header never ends.
    trickling.write(tls ? QByteArray::fromHex("1603") : QByteArray("GET /vaults HTTP/1.1\r\n"));
    // Waiting up to 200 ms for a disconnect also paces the lines, about five in a second. If each
    // line renewed the deadline the connection would never be dropped; the bound of 8 seconds then
    // ends the loop and the state check below fails.
    for (int line = 0; trickling.state() == QAbstractSocket::ConnectedState && clock.elapsed() < 8000;
         ++line) {
        trickling.write("X-Line-" + QByteArray::number(line) + ": more\r\n");
        trickling.waitForDisconnected(200);
    }
    QCOMPARE(trickling.state(), QAbstractSocket::UnconnectedState);
    QVERIFY(silent.state() == QAbstractSocket::UnconnectedState || silent.waitForDisconnected(5000));
    if (tls)
        return;
    // A kept-alive connection that has been served waits longer for its next request.
    QCOMPARE(keptAlive.state(), QAbstractSocket::ConnectedState);
    keptAlive.write(httpRequest("GET", "/second"));
    // The answer on the same socket is the real proof that it was kept: by now it has been idle
    // for longer than the one-second header deadline.
    QCOMPARE(readAnswer(keptAlive, received).status, 200);
    // The first and the second request only; the unfinished head never became a request.
    QCOMPARE(m_stub->requests().size(), std::size_t{2});
}

void TestRest::connectionBudget() {
    restart([](service::ServerConfig& config) {
        config.limits.maxConnections = 5;
        config.limits.maxConnectionsPerAddress = 3;
    });
    const quint16 port = m_server->port();
    const auto refused = [](QTcpSocket* socket) {
        // Accepted by the kernel, then reset by the service at once.
        return socket != nullptr &&
               (socket->state() == QAbstractSocket::UnconnectedState || socket->waitForDisconnected(5000));
    };
    // The vector keeps the sockets open; one that went out of scope would close and give its place
    // back before the budget is full.
    std::vector<std::unique_ptr<QTcpSocket>> held;
    for (const QString& from :
         {u"127.0.0.1"_s, u"127.0.0.1"_s, u"127.0.0.1"_s, u"127.0.0.2"_s, u"127.0.0.2"_s}) {
        held.push_back(connectFrom(port, from));
        QVERIFY(held.back() && held.back()->state() == QAbstractSocket::ConnectedState);
    }
    const auto fourthOfOne = connectFrom(port, u"127.0.0.1"_s);
    QVERIFY(refused(fourthOfOne.get()));
    const auto sixthInAll = connectFrom(port, u"127.0.0.3"_s);
    QVERIFY(refused(sixthInAll.get()));

    // The connections within the budget are served.
    for (auto& socket : held) {
        QCOMPARE(socket->state(), QAbstractSocket::ConnectedState);
        socket->write(httpRequest("GET", "/held"));
        QByteArray received;
        QCOMPARE(readAnswer(*socket, received).status, 200);
    }
    // One ends: its place is free again, for any address.
    held.front()->disconnectFromHost();
    QVERIFY(held.front()->state() == QAbstractSocket::UnconnectedState ||
            held.front()->waitForDisconnected(5000));
    // The service learns of the closed connection a moment later, so the attempt is repeated.
    // Being connected is not enough to count, as the kernel accepts a connection before the
    // service may reset it; only an answer of 200 does. A failed attempt closes its socket on
    // return and so holds no place.
    QVERIFY(QTest::qWaitFor(
        [&] {
            const auto next = connectFrom(port, u"127.0.0.3"_s);
            if (!next || next->state() != QAbstractSocket::ConnectedState)
                return false;
            next->write(httpRequest("GET", "/after"));
            QByteArray received;
            return readAnswer(*next, received).status == 200;
        },
        10000));
}

void TestRest::replayedBodyRefused() {
    const QByteArray post = formRequest(sealedForm(m_key, Json{{"n", 1}}));
    QCOMPARE(rawExchange(m_server->port(), post).status, 200);
    // Byte for byte the same request, same IV included. It would decrypt just as well as the
    // first, so the refusal can come only from the service remembering what it has already
    // accepted.
    const RawAnswer again = rawExchange(m_server->port(), post);
    QCOMPARE(again.status, 400);
    const auto opened = openAnswer(again.body, m_key);
    QVERIFY(opened.has_value());
    QVERIFY(opened->at("message").is_string());
    // The same object sealed afresh is another message.
    QCOMPARE(rawExchange(m_server->port(), formRequest(sealedForm(m_key, Json{{"n", 1}}))).status, 200);
    QCOMPARE(m_stub->requests().size(), std::size_t{2});
}

void TestRest::expectContinue_data() {
    QTest::addColumn<bool>("fits");
    QTest::newRow("body within the limit") << true;
    QTest::newRow("body over the limit") << false;
}

void TestRest::expectContinue() {
    QFETCH(bool, fits);
    const QByteArray body = sealedForm(m_key, Json{{"n", 1}});
    // In the second row 1048577 bytes are announced and none are sent, so the 413 has to be
    // decided from the head alone.
    const qsizetype announced = fits ? body.size() : qsizetype(bodyLimit) + 1;

    QTcpSocket socket;
    socket.connectToHost(u"127.0.0.1"_s, m_server->port());
    QVERIFY(socket.waitForConnected(10000));
    socket.write("POST /things HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                 "Expect: 100-continue\r\nContent-Length: " +
                 QByteArray::number(announced) + "\r\n\r\n");
    QByteArray received;
    // The client holds the body back until the service asks for it, or has refused it.
    while (!received.contains("\r\n\r\n") && socket.waitForReadyRead(10000))
        received += socket.readAll();
    if (!fits) {
        const RawAnswer refused = readAnswer(socket, received);
        QCOMPARE(refused.status, 413);
        QVERIFY(openAnswer(refused.body, m_key).has_value());
        QVERIFY(m_stub->requests().empty());
        return;
    }
    QVERIFY2(received.startsWith("HTTP/1.1 100 Continue\r\n\r\n"), received.constData());
    // Cuts off the interim answer up to and including its blank line, but keeps anything received
    // after it, so that readAnswer starts at the final status line.
    received.remove(0, received.indexOf("\r\n\r\n") + 4);
    socket.write(body);
    const RawAnswer answer = readAnswer(socket, received);
    QCOMPARE(answer.status, 200);
    QCOMPARE(m_stub->requests().size(), std::size_t{1});
    QCOMPARE(dumped(m_stub->requests().front().body), dumped(Json{{"n", 1}}));
}

void TestRest::keepAliveServesPipelinedRequests() {
    const QByteArray post = formRequest(sealedForm(m_key, Json{{"n", 2}}));
    // All three requests go out in one piece, so the service has to find where each ends: the GET
    // at its blank line, the POST by its Content-Length. A mistake there would spoil the request
    // that follows.
    const auto answers = rawExchange(
        m_server->port(), httpRequest("GET", "/first") + post + httpRequest("DELETE", "/third"), 3);
    QCOMPARE(answers.size(), std::size_t{3});
    for (const auto& answer : answers) {
        QCOMPARE(answer.status, 200);
        QVERIFY(!answer.connectionClosed);
        QCOMPARE(dumped(openAnswer(answer.body, m_key)), dumped(Json{{"ok", true}}));
    }
    // Pipelined requests must be handled in the order sent, which the positions in this list show.
    const auto requests = m_stub->requests();
    QCOMPARE(requests.size(), std::size_t{3});
    QCOMPARE(requests[0].segments, std::vector<std::string>{"first"});
    QCOMPARE(dumped(requests[1].body), dumped(Json{{"n", 2}}));
    QCOMPARE(requests[2].method, std::string("DELETE"));
}

void TestRest::droppedConnectionsLeaveServiceRunning_data() {
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<bool>("reset"); // abort with RST instead of a clean close

    // The rows stop at different points: before anything, inside a header name, and inside a body
    // of which 1000 bytes were promised and 11 sent.
    QTest::newRow("nothing sent") << QByteArray() << false;
    QTest::newRow("headers cut short")
        << QByteArray("POST /things HTTP/1.1\r\nHost: x\r\nContent-Le") << false;
    QTest::newRow("body cut short")
        << QByteArray("POST /things HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nciphertext=") << false;
    QTest::newRow("reset mid-body")
        << QByteArray("POST /things HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nciphertext=") << true;
    QTest::newRow("TLS hello to a plain port") << QByteArray::fromHex("160301002a0100002603") << true;
}

void TestRest::droppedConnectionsLeaveServiceRunning() {
    QFETCH(QByteArray, sent);
    QFETCH(bool, reset);

    for (int i = 0; i < 3; ++i) {
        QTcpSocket socket;
        socket.connectToHost(u"127.0.0.1"_s, m_server->port());
        QVERIFY(socket.waitForConnected(10000));
        socket.write(sent);
        // waitForBytesWritten returns false when there is nothing to write, which is the expected
        // result in the row that sends nothing.
        QVERIFY(socket.waitForBytesWritten(10000) || sent.isEmpty());
        if (reset) {
            socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
            socket.abort();
        } else {
            socket.disconnectFromHost();
        }
    }
    verifyStillServing();
    // The one request is the call made by verifyStillServing; none of the broken ones may have
    // reached the handler.
    QCOMPARE(m_stub->requests().size(), std::size_t{1});
}

void TestRest::handlerRunsOffTheIoThreads() {
    // One I/O thread: were handlers run on it, the blocked calls would stall the third one.
    m_server.reset();
    m_server = std::make_unique<RunningServer>(*m_stub, m_key, [](service::ServerConfig& config) {
        // The two slow calls below occupy two of the three workers and leave one for the fast
        // call, so with fewer workers the test would stall for a reason that has nothing to do
        // with the I/O thread.
        config.ioThreads = 1;
        config.workerThreads = 3;
    });
    useService(m_server->baseUrl());

    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    m_stub->reply = [&](const service::ApiRequest& request) {
        if (request.segments.front() == "slow") {
            std::unique_lock lock(mutex);
            // The predicate covers wakeups without a cause as well as a release that comes before
            // the wait begins. The time limit keeps a worker from being blocked for good if the
            // release never comes.
            released.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
        }
        return service::ApiReply{200, Json{{"path", request.segments.front()}}};
    };

    const QFuture<APIResponse> slow = API::get(u"slow"_s);
    // A client that leaves while its call is being handled changes nothing for the others.
    QTcpSocket leaving;
    leaving.connectToHost(u"127.0.0.1"_s, m_server->port());
    QVERIFY(leaving.waitForConnected(10000));
    leaving.write(httpRequest("GET", "/slow"));
    QVERIFY(leaving.waitForBytesWritten(10000));
    // Both slow calls have to be in the handler before the test goes on; otherwise the fast call
    // could be served simply because nothing was blocked yet. Waiting this way also runs the event
    // loop, which the client needs to send its own call.
    QVERIFY(QTest::qWaitFor([&] { return m_stub->requests().size() == 2; }, 30000));
    leaving.abort();

    const APIResponse fast = awaitResponse(API::get(u"fast"_s));
    QCOMPARE(fast.code, 200);
    QCOMPARE(dumped(fast.data), dumped(Json{{"path", "fast"}}));
    // Shows that the fast answer really overtook the slow one and was not just sent after it.
    QVERIFY(!slow.isFinished());

    {
        const std::lock_guard lock(mutex);
        release = true;
    }
    // Two handlers are waiting, one of them for a client that has already left, so waking just one
    // could leave the other call blocked.
    released.notify_all();
    const APIResponse slowResponse = awaitResponse(slow);
    QCOMPARE(slowResponse.code, 200);
    QCOMPARE(dumped(slowResponse.data), dumped(Json{{"path", "slow"}}));
}

void TestRest::answerMadeAsTextIsSealedAsIs() {
    // Escapes, non-ASCII and a size past one read buffer: the bytes inside the envelope are the
    // handler's text exactly, in the envelope a tree answer gets.
    std::string text = R"({"list":[)";
    for (int i = 0; i < 2000; ++i)
        text += std::string(i == 0 ? "" : ",") + R"({"n":)" + std::to_string(i) +
                R"(,"s":"q\"b\\ \u0001 \u00e9 caf\u00e9 )" + "\xc3\xa9\xf0\x9f\x98\x80" + R"("})";
    text += "]}";
    // One shared text for every answer, as kept listings are handed out.
    const auto shared = std::make_shared<const std::string>(text);
    m_stub->reply = [&](const service::ApiRequest& request) {
        if (request.segments.front() == "tree")
            return service::ApiReply{201, Json{{"ok", true}}};
        service::ApiReply reply;
        reply.status = 201;
        reply.text = shared;
        return reply;
    };
    const RawAnswer answer = rawExchange(m_server->port(), httpRequest("GET", "/text"));
    const RawAnswer treeAnswer = rawExchange(m_server->port(), httpRequest("GET", "/tree"));
    QCOMPARE(answer.status, 201);
    QCOMPARE(treeAnswer.status, 201);

    // Lists the member names of an answer from the outside in, plus the number of elements in the
    // tag. Values are left out because they change with each sealing; "data:16" at the end stands
    // for the 16 bytes of a GCM tag.
    const auto shape = [](const Json& outer) {
        QStringList keys;
        for (const auto& item : outer.items())
            keys << QString::fromStdString(item.key());
        const Json& envelope = outer.at("encrypted");
        for (const auto& item : envelope.items())
            keys << QString::fromStdString(item.key());
        for (const auto& item : envelope.at("tag").items())
            keys << QString::fromStdString(item.key()) + u':' + QString::number(item.value().size());
        return keys;
    };
    const Json outer = Json::parse(answer.body.toStdString());
    QCOMPARE(shape(outer), shape(Json::parse(treeAnswer.body.toStdString())));
    QCOMPARE(shape(outer), (QStringList{u"encrypted"_s, u"ciphertext"_s, u"iv"_s, u"tag"_s, u"data:16"_s}));

    QCOMPARE(rawPlaintext(answer.body, m_key), QByteArray::fromStdString(text));
    QCOMPARE(dumped(openAnswer(answer.body, m_key)), dumped(Json::parse(text)));

    // The same text handed out again (as a kept listing is) is sealed afresh: a new IV, so a
    // different ciphertext, never a sealed body kept from before.
    const RawAnswer again = rawExchange(m_server->port(), httpRequest("GET", "/text"));
    QCOMPARE(rawPlaintext(again.body, m_key), QByteArray::fromStdString(text));
    const Json envelope = outer.at("encrypted");
    const Json envelopeAgain = Json::parse(again.body.toStdString()).at("encrypted");
    QVERIFY(envelopeAgain.at("iv") != envelope.at("iv"));
    QVERIFY(envelopeAgain.at("ciphertext") != envelope.at("ciphertext"));
}

void TestRest::sealedTextBodyHoldsTheTextExactly_data() {
    // The ciphertext's Base64 is written in 48 KiB slices: sizes on and around their edges, and
    // every remainder of a 3-byte group at the end.
    QTest::addColumn<int>("size");
    // GCM keeps the length of the text, so these sizes are also those of the ciphertext. 49152 is
    // a multiple of 3, so a full slice ends without padding; 9, 10 and 11 leave remainders of 0, 1
    // and 2, and the last two sizes leave 1 and 2 after three full slices.
    for (const int size : {2, 9, 10, 11, 49151, 49152, 49153, 3 * 49152 + 1, 3 * 49152 + 2})
        QTest::addRow("%d bytes", size) << size;
}

void TestRest::sealedTextBodyHoldsTheTextExactly() {
    QFETCH(int, size);
    // The object around the filler takes 8 characters, six before it and two after, so size 9
    // holds a single "x". Size 2 has no room for a member and uses the empty object instead.
    const std::string text =
        size == 2 ? std::string("{}") : R"({"s":")" + std::string(std::size_t(size - 8), 'x') + R"("})";
    QCOMPARE(int(text.size()), size);
    const QByteArray body = QByteArray::fromStdString(service::sealedTextBody(m_key, text));
    // Compact JSON with the members in the tree form's order: the library writes it back as is.
    QCOMPARE(QByteArray::fromStdString(Json::parse(body.toStdString()).dump()), body);
    QCOMPARE(rawPlaintext(body, m_key), QByteArray::fromStdString(text));
    QCOMPARE(dumped(openAnswer(body, m_key)), dumped(Json::parse(text)));
}

void TestRest::handlerFailureIsSealed500_data() {
    QTest::addColumn<QString>("failure");
    QTest::newRow("handler throws") << u"throws"_s;
    // The status asked for is 200, but an answer has to be a JSON object, so the service must
    // replace it with its own 500. The next row does the same with finished text, which is valid
    // JSON and still not an object.
    QTest::newRow("answer not an object") << u"array"_s;
    QTest::newRow("answer text not an object") << u"array text"_s;
}

void TestRest::handlerFailureIsSealed500() {
    QFETCH(QString, failure);
    m_stub->reply = [failure](const service::ApiRequest& request) -> service::ApiReply {
        if (request.segments.front() == "fine")
            return service::ApiReply{200, Json{{"ok", true}}};
        if (failure == u"throws")
            throw std::runtime_error("broken");
        service::ApiReply reply{200, Json::array({1, 2})};
        if (failure == u"array text")
            reply.text = std::make_shared<const std::string>("[1,2]");
        return reply;
    };
    const APIResponse response = awaitResponse(API::get(u"broken"_s));
    QCOMPARE(response.code, 500);
    QVERIFY(response.data.at("message").is_string());
    // The failure must stay with its own request: the service goes on answering afterwards, also
    // when the handler threw.
    const APIResponse next = awaitResponse(API::get(u"fine"_s));
    QCOMPARE(next.code, 200);
}

void TestRest::accessLogNamesNoSecrets() {
    const std::string secret = "pw-in-the-body-51c2";
    // The path is logged in the form it was sent: "v%2F1" keeps its escape, which leaves it
    // distinguishable from the two segments "v" and "1".
    QCOMPARE(awaitResponse(API::post(u"vaults/v%2F1/add"_s, Json{{"password", secret}}, true)).code, 200);
    QCOMPARE(
        rawExchange(m_server->port(), httpRequest("GET", "/vaults/v1/join?code=query-secret-77", {},
                                                  "Authorization: Bearer " + sessionToken.toUtf8() + "\r\n"))
            .status,
        200);
    QCOMPARE(rawExchange(m_server->port(), httpRequest("BREW", "/x")).status, 405);

    // An answer can arrive before its line is written, so the count is polled. The refused BREW
    // counts as well, although it never reaches the handler.
    QTRY_COMPARE(m_server->accessLog().size(), std::size_t{3});
    const auto log = m_server->accessLog();
    // A line is written once its answer has gone out, so the line of one request can follow
    // the next request's line: each expected line is looked for among all of them.
    const QStringList expected{uR"(^POST /vaults/v%2F1/add 200 \d+\.\dms$)"_s,
                               uR"(^GET /vaults/v1/join 200 \d+\.\dms$)"_s, uR"(^BREW /x 405 \d+\.\dms$)"_s};
    for (const QString& pattern : expected) {
        const QRegularExpression expression(pattern);
        const auto matching = std::count_if(log.begin(), log.end(), [&](const std::string& line) {
            return expression.match(QString::fromStdString(line)).hasMatch();
        });
        // Exactly one match rules out a request logged twice. The patterns are anchored at both
        // ends, so a query or anything else added to the line would also fail here.
        QVERIFY2(matching == 1, qPrintable(pattern));
    }
    for (const std::string& entry : log) {
        const QString line = QString::fromStdString(entry);
        for (const QString& secretText :
             {QString::fromStdString(secret), sessionToken, deviceHash, u"query-secret"_s, keyText(m_key)})
            QVERIFY2(!line.contains(secretText), qPrintable(line));
    }
}

void TestRest::tlsServesTrustedClientsOnly_data() {
    QTest::addColumn<bool>("trustCa");
    QTest::newRow("CA configured") << true;
    QTest::newRow("CA unknown") << false;
}

void TestRest::tlsServesTrustedClientsOnly() {
    QFETCH(bool, trustCa);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const TestCertificates certificates = makeTestCertificates(dir);
    if (certificates.caFile.isEmpty())
        QSKIP(qPrintable(certificates.error));

    // restart() is not used because it points the client at the server without a CA file, and the
    // CA is what the two rows differ in.
    m_server.reset();
    m_server = std::make_unique<RunningServer>(*m_stub, m_key, [&](service::ServerConfig& config) {
        config.tlsCertFile = certificates.certFile.toStdString();
        config.tlsKeyFile = certificates.keyFile.toStdString();
    });
    QVERIFY(m_server->baseUrl().startsWith(u"https://"_s));
    useService(m_server->baseUrl(), trustCa ? certificates.caFile : QString());

    const APIResponse response = awaitResponse(API::post(u"things/a%2Fb"_s, Json{{"x", "y"}}, true));
    if (!trustCa) {
        // The client cannot verify the certificate, so the call ends on its side with code 503.
        // The empty request list shows that nothing of it was handed to the handler.
        QCOMPARE(response.code, 503);
        QVERIFY(m_stub->requests().empty());
        return;
    }
    QCOMPARE(response.code, 200);
    QCOMPARE(m_stub->requests().front().segments, (std::vector<std::string>{"things", "a/b"}));
    QCOMPARE(dumped(m_stub->requests().front().body), dumped(Json{{"x", "y"}}));
    // Plain HTTP on the TLS port gets no answer.
    QCOMPARE(rawExchange(m_server->port(), httpRequest("GET", "/vaults")).status, 0);
    verifyStillServing();
}

void TestRest::tlsSuites_data() {
    QTest::addColumn<bool>("rsa");
    QTest::addColumn<QByteArray>("ciphers"); // TLS 1.2 suites; empty: TLS 1.3
    QTest::addColumn<bool>("accepted");

    // The key has to suit the suite: ECDSA suites need an EC certificate, the others here an RSA
    // one. With the wrong kind the handshake would fail for lack of a usable certificate and say
    // nothing about the choice of suites.
    QTest::newRow("TLS 1.3") << false << QByteArray() << true;
    QTest::newRow("ECDHE-ECDSA AES-GCM") << false << QByteArray("ECDHE-ECDSA-AES128-GCM-SHA256") << true;
    QTest::newRow("ECDHE-ECDSA ChaCha20") << false << QByteArray("ECDHE-ECDSA-CHACHA20-POLY1305") << true;
    QTest::newRow("ECDHE-ECDSA CBC with SHA-1") << false << QByteArray("ECDHE-ECDSA-AES128-SHA") << false;
    QTest::newRow("ECDHE-ECDSA CBC with SHA-384")
        << false << QByteArray("ECDHE-ECDSA-AES256-SHA384") << false;
    QTest::newRow("ECDHE-RSA AES-GCM") << true << QByteArray("ECDHE-RSA-AES256-GCM-SHA384") << true;
    // Among the TLS 1.2 suites only ECDHE combined with AES-GCM or ChaCha20-Poly1305 may pass.
    // This row has the cipher but no ephemeral key exchange, and the DHE row has both yet is still
    // refused, since its exchange is not over elliptic curves.
    QTest::newRow("static RSA AES-GCM") << true << QByteArray("AES128-GCM-SHA256") << false;
    QTest::newRow("static RSA CBC with SHA-1") << true << QByteArray("AES128-SHA") << false;
    QTest::newRow("DHE-RSA AES-GCM") << true << QByteArray("DHE-RSA-AES128-GCM-SHA256") << false;
    QTest::newRow("ECDHE-RSA CBC with SHA-1") << true << QByteArray("ECDHE-RSA-AES128-SHA") << false;
}

void TestRest::tlsSuites() {
    QFETCH(bool, rsa);
    QFETCH(QByteArray, ciphers);
    QFETCH(bool, accepted);
    // Made once per kind of key: an RSA key takes a while.
    if (!m_certificates.contains(rsa))
        m_certificates[rsa] =
            makeTestCertificates(rsa ? m_rsaDir : m_ecDir, rsa ? ServerKey::Rsa : ServerKey::Ec);
    const TestCertificates& certificates = m_certificates[rsa];
    if (certificates.caFile.isEmpty())
        QSKIP(qPrintable(certificates.error));
    restart([&](service::ServerConfig& config) {
        config.tlsCertFile = certificates.certFile.toStdString();
        config.tlsKeyFile = certificates.keyFile.toStdString();
    });
    QCOMPARE(tlsHandshake(m_server->port(), ciphers), accepted);
}

// Provides a main() with a QCoreApplication and no GUI, so the tests run without a display. The
// .moc include after it is needed because the Q_OBJECT class is defined in a source file and not
// in a header.
QTEST_GUILESS_MAIN(TestRest)
#include "tst_rest.moc"
