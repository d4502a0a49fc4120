/*
 * Sends HTTPS requests through HttpExchange to a TLS server in the same process and checks whether
 * each answer counts as complete. initTestCase makes the keys, two CAs and the server certificates
 * once; a data row then picks a certificate, a host name or an ending, and get() runs the event
 * loop that the server's slots need. The server's TLS works on memory buffers instead of the
 * socket, so its ciphertext can be cut or changed before it is sent. Rows that expect a failure
 * must register the expected log message before the request starts.
 */
#include <core/http_exchange.h>

#include <map>
#include <memory>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <optional>
#include <QPointer>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QTcpServer>
#include <QTcpSocket>
#include <QLoggingCategory>
#include <QTest>

// The client's TLS against a peer whose every byte the test decides: certificates made here for
// each case, and a TLS server on OpenSSL that can end its answer in order, drop the close_notify,
// cut or damage a record, or never finish the handshake.

using namespace tessaly;
using namespace Qt::StringLiterals;

namespace {

// Upper limit for one exchange; it is used up only when the callback never comes.
constexpr int waitMs = 10'000;

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

// Null when key generation fails; initTestCase checks for that before it uses a key.
Key newKey() {
    return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

bool addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    // X509_add_ext stores a copy at the end of the list (-1), so the extension made here is freed
    // on success and on failure alike.
    const bool added = extension && X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

// A certificate for `key`, valid from `fromDays` to `toDays` from now, signed by the issuer
// (itself when there is none). A CA when `names` is empty, else a server certificate for them.
Certificate makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
                            const char* names, long fromDays, long toDays) {
    // Every certificate gets its own number, because an issuer's name and a serial together have
    // to identify one certificate.
    static long serial = 1;
    Certificate certificate(X509_new());
    X509* x = certificate.get();
    // The field counts from zero: 2 means X.509 v3, the version that may carry extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    // The offset is in seconds from now: -10 days becomes -864000. The type is signed, so a period
    // can lie wholly in the past.
    X509_gmtime_adj(X509_getm_notBefore(x), fromDays * 86400);
    X509_gmtime_adj(X509_getm_notAfter(x), toDays * 86400);
    X509_set_pubkey(x, key);
    X509_NAME* subject = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1,
                               -1, 0);
    // A self-signed certificate takes its issuer name from its own subject, so the subject entry
    // above has to be set first.
    X509* signer = issuer ? issuer : x;
    X509_set_issuer_name(x, X509_get_subject_name(signer));
    const bool made =
        names ? addExtension(x, signer, NID_basic_constraints, "CA:FALSE") &&
                    addExtension(x, signer, NID_ext_key_usage, "serverAuth") &&
                    addExtension(x, signer, NID_subject_alt_name, names)
              : addExtension(x, signer, NID_basic_constraints, "critical,CA:TRUE") &&
                    addExtension(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Signing comes last because the signature covers every field and extension set above.
    // X509_sign returns the signature's length, or 0 on failure.
    if (!made || X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256()) <= 0) {
        return nullptr;
    }
    return certificate;
}

// With a null pointer i2d_X509 allocates the buffer itself, so it is freed here once QByteArray
// has copied the bytes.
QSslCertificate toQt(X509* certificate) {
    unsigned char* der = nullptr;
    const int size = i2d_X509(certificate, &der);
    QSslCertificate converted(QByteArray(reinterpret_cast<const char*>(der), size), QSsl::Der);
    OPENSSL_free(der);
    return converted;
}

// How the server's answer ends.
enum class Ending {
    CloseNotify,  // the whole answer, close_notify, then FIN
    FinOnly,      // the whole answer, then FIN without close_notify
    CutMidRecord, // half of the answer's ciphertext, then FIN
    Damaged,      // the whole answer with one byte of a record changed; the connection stays
    HandshakeEnd, // FIN as soon as the client's hello has arrived
    Garbage,      // answers the client's hello with plain HTTP, as a server without TLS would
};

// One TLS connection at a time on 127.0.0.1, answering the first request with `answer`.
class TlsServer : public QObject {
public:
    // The context takes its own references to the certificate and key, so the caller keeps
    // ownership of both.
    TlsServer(X509* certificate, EVP_PKEY* key, QByteArray answer, Ending ending)
        : m_answer(std::move(answer)), m_ending(ending) {
        m_context = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(m_context, certificate);
        SSL_CTX_use_PrivateKey(m_context, key);
        // By default a TLS 1.3 server sends session tickets after the handshake; with none, the
        // records it sends belong to the answer or are alerts.
        SSL_CTX_set_num_tickets(m_context, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, &TlsServer::accept);
    }
    ~TlsServer() override {
        // Also frees m_in and m_out, which SSL_set_bio handed over; freeing them separately would
        // be a double free. A null m_ssl, when no client ever connected, is accepted.
        SSL_free(m_ssl);
        SSL_CTX_free(m_context);
    }

    // Port 0 lets the system choose a free port, so port() has a meaning only after this returned
    // true.
    bool listen() { return m_server.listen(QHostAddress::LocalHost, 0); }
    quint16 port() const { return m_server.serverPort(); }
    // The request as it arrived, decrypted.
    const QByteArray& request() const { return m_request; }

private:
    // Prepares the TLS state completely before readyRead is connected, since receive() uses m_ssl
    // and both buffers at once.
    void accept() {
        m_socket = m_server.nextPendingConnection();
        m_ssl = SSL_new(m_context);
        m_in = BIO_new(BIO_s_mem());
        m_out = BIO_new(BIO_s_mem());
        SSL_set_bio(m_ssl, m_in, m_out);
        // Gives the session the server's role, which SSL_do_handshake needs to know.
        SSL_set_accept_state(m_ssl);
        QObject::connect(m_socket, &QTcpSocket::readyRead, this, &TlsServer::receive);
    }

    // Empties the buffer of ciphertext that OpenSSL wants sent. Nothing reaches the client until
    // the result is written to the socket; with nothing pending it is empty.
    QByteArray takeOutput() {
        QByteArray out;
        char buffer[4096];
        int got = 0;
        while ((got = BIO_read(m_out, buffer, sizeof buffer)) > 0) {
            out.append(buffer, got);
        }
        return out;
    }

    // Runs for each batch of bytes, which may hold part of a handshake message, or the end of the
    // handshake together with the request. So it goes as far as the bytes allow and picks up from
    // there next time.
    void receive() {
        const QByteArray bytes = m_socket->readAll();
        // The hello has been read by now; closing a socket with unread data can send a reset in
        // place of the FIN this case wants.
        if (m_ending == Ending::HandshakeEnd) {
            m_socket->disconnectFromHost();
            return;
        }
        if (m_ending == Ending::Garbage) {
            m_socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        BIO_write(m_in, bytes.constData(), static_cast<int>(bytes.size()));
        if (!SSL_is_init_finished(m_ssl)) {
            SSL_do_handshake(m_ssl);
            // Sent whether or not the step succeeded: it may be the server's part of the handshake
            // or an alert.
            m_socket->write(takeOutput());
            // OpenSSL's error queue belongs to the thread. An entry left here, say from a client
            // that refused the certificate, could be taken for an error of other TLS code on the
            // same thread.
            ERR_clear_error();
            // Once the handshake is finished the method goes on, because the request may already
            // be in the bytes just fed in; no further readyRead would announce it.
            if (!SSL_is_init_finished(m_ssl)) {
                return;
            }
        }
        char buffer[4096];
        std::size_t got = 0;
        // Ends when no whole record is left in m_in; a partial one stays there until the rest
        // arrives.
        while (SSL_read_ex(m_ssl, buffer, sizeof buffer, &got) == 1) {
            m_request.append(buffer, static_cast<qsizetype>(got));
        }
        ERR_clear_error();
        m_socket->write(takeOutput());
        // Waits for the blank line that ends the request's headers. m_answered keeps later bytes,
        // such as the client's own close_notify, from causing a second answer.
        if (m_answered || !m_request.contains("\r\n\r\n")) {
            return;
        }
        m_answered = true;
        std::size_t written = 0;
        // A memory buffer grows as needed, so one call takes the whole answer. A record holds at
        // most 16384 bytes of plaintext: a body of 300'000 bytes becomes 19 records.
        SSL_write_ex(m_ssl, m_answer.constData(), static_cast<std::size_t>(m_answer.size()), &written);
        QByteArray records = takeOutput();
        switch (m_ending) {
        case Ending::CloseNotify:
            // Writes the close_notify alert to m_out; it is taken separately because the answer's
            // records have already been drained.
            SSL_shutdown(m_ssl);
            records += takeOutput();
            m_socket->write(records);
            m_socket->disconnectFromHost();
            break;
        case Ending::FinOnly:
            m_socket->write(records);
            m_socket->disconnectFromHost();
            break;
        case Ending::CutMidRecord:
            // With a body of 40'000 bytes the answer fills three records, and half of it ends
            // inside the second.
            m_socket->write(records.left(records.size() / 2));
            m_socket->disconnectFromHost();
            break;
        case Ending::Damaged:
            // Flips one bit in the middle of the ciphertext, so the length stays right and the
            // record's authentication fails. The socket is left open, so the client has to end the
            // exchange by itself.
            records[records.size() / 2] = static_cast<char>(records[records.size() / 2] ^ 0x20);
            m_socket->write(records);
            break;
        // receive() has returned before this point for both; they are listed so that the switch
        // names every ending.
        case Ending::HandshakeEnd:
        case Ending::Garbage:
            break;
        }
    }

    QTcpServer m_server;
    // Belongs to m_server, which deletes its pending connections with itself.
    QTcpSocket* m_socket = nullptr;
    SSL_CTX* m_context = nullptr;
    SSL* m_ssl = nullptr;
    // m_in carries bytes from the client to OpenSSL, m_out those from OpenSSL to the client. Both
    // are owned by m_ssl.
    BIO* m_in = nullptr;
    BIO* m_out = nullptr;
    QByteArray m_answer;
    Ending m_ending;
    QByteArray m_request;
    bool m_answered = false;
};

// Without a length the body runs until the connection closes, so the way the connection ends
// decides whether it is complete.
QByteArray answerWith(const QByteArray& body, bool withLength) {
    QByteArray answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
    if (withLength) {
        answer += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    }
    return answer + "\r\n" + body;
}

// A body whose every part differs, so that a lost or repeated piece shows.
QByteArray numberedBody(int bytes) {
    QByteArray body;
    body.reserve(bytes + 16);
    for (int line = 0; body.size() < bytes; ++line) {
        // Each line has 10 bytes. For 25 bytes three lines are made, 30 bytes, and the last is cut
        // after its fifth digit; for 0 the body is empty.
        body += QByteArray::number(line).rightJustified(9, '0') + '\n';
    }
    body.truncate(bytes);
    return body;
}

} // namespace

// Lets Ending travel through QVariant, which test data columns use. The macro has to stand outside
// the namespace.
Q_DECLARE_METATYPE(Ending)

class TestClientConnection : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void verification_data();
    void verification();
    void peerEndings_data();
    void peerEndings();

private:
    // GET https://host:port/ through an exchange trusting `anchor`; nullopt when it never ended.
    std::optional<HttpAnswer> get(const QString& host, quint16 port, const QSslCertificate& anchor);

    Key m_caKey;
    Certificate m_ca;
    Key m_otherCaKey;
    Certificate m_otherCa;
    // Shared by all server certificates, so one key fits whichever of them a TlsServer gets.
    Key m_serverKey;
    std::map<QString, Certificate> m_certificates;
};

void TestClientConnection::initTestCase() {
    // Off by default (the client prints nothing itself); on here, so each refusal's reason is checked.
    QLoggingCategory::setFilterRules(u"tessaly.tls.info=true"_s);
    m_caKey = newKey();
    m_otherCaKey = newKey();
    m_serverKey = newKey();
    QVERIFY(m_caKey && m_otherCaKey && m_serverKey);
    // Valid from yesterday for three days, so a small difference between clocks does not matter.
    m_ca = makeCertificate(m_caKey.get(), "Connection Test CA", nullptr, nullptr, nullptr, -1, 2);
    m_otherCa = makeCertificate(m_otherCaKey.get(), "Unknown Test CA", nullptr, nullptr, nullptr, -1, 2);
    QVERIFY(m_ca && m_otherCa);
    EVP_PKEY* key = m_serverKey.get();
    m_certificates[u"good"_s] = makeCertificate(key, "good", m_ca.get(), m_caKey.get(), "IP:127.0.0.1,DNS:localhost", -1, 2);
    // From here on each certificate has a single thing wrong; "unknown issuer" carries the same
    // names as "good", so its issuer alone can be the reason for a refusal.
    m_certificates[u"other name"_s] = makeCertificate(key, "other", m_ca.get(), m_caKey.get(), "DNS:vault.example", -1, 2);
    m_certificates[u"other address"_s] = makeCertificate(key, "other", m_ca.get(), m_caKey.get(), "IP:127.0.0.2", -1, 2);
    m_certificates[u"expired"_s] = makeCertificate(key, "old", m_ca.get(), m_caKey.get(), "IP:127.0.0.1", -10, -1);
    m_certificates[u"unknown issuer"_s] =
        makeCertificate(key, "stranger", m_otherCa.get(), m_otherCaKey.get(), "IP:127.0.0.1,DNS:localhost", -1, 2);
    for (const auto& [name, certificate] : m_certificates) {
        QVERIFY2(certificate, qPrintable(name));
    }
}

std::optional<HttpAnswer> TestClientConnection::get(const QString& host, quint16 port, const QSslCertificate& anchor) {
    HttpExchange::Request request;
    request.method = "GET";
    request.url = QUrl(u"https://"_s + host + u':' + QString::number(port) + u"/answer"_s);
    request.headers = {{"Authorization", "Bearer not-a-real-token"}};
    QSslConfiguration tls;
    // Replaces the whole list, so the system's CAs do not count and the anchor alone decides about
    // trust.
    tls.setCaCertificates({anchor});
    request.tls = tls;
    // Shared with the callback, which may still run after the wait has timed out and this method
    // has returned.
    auto answer = std::make_shared<std::optional<HttpAnswer>>();
    HttpExchange::start(request, [answer](HttpAnswer a) { *answer = std::move(a); }, this);
    (void)QTest::qWaitFor([&] { return answer->has_value(); }, waitMs);
    return *answer;
}

void TestClientConnection::verification_data() {
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<QString>("host");
    // The text goes into a regular expression unescaped, so it must hold no special characters.
    QTest::addColumn<QString>("refusal"); // empty: accepted
    QTest::newRow("by address") << u"good"_s << u"127.0.0.1"_s << QString();
    QTest::newRow("by name") << u"good"_s << u"localhost"_s << QString();
    QTest::newRow("name not in the certificate") << u"other name"_s << u"localhost"_s << u"hostname mismatch"_s;
    QTest::newRow("address not in the certificate")
        << u"other address"_s << u"127.0.0.1"_s << u"IP address mismatch"_s;
    QTest::newRow("expired") << u"expired"_s << u"127.0.0.1"_s << u"certificate has expired"_s;
    QTest::newRow("issuer not trusted")
        << u"unknown issuer"_s << u"127.0.0.1"_s << u"unable to get local issuer certificate"_s;
}

void TestClientConnection::verification() {
    QFETCH(QString, certificate);
    QFETCH(QString, host);
    QFETCH(QString, refusal);
    TlsServer server(m_certificates.at(certificate).get(), m_serverKey.get(), answerWith("fine", true),
                     Ending::CloseNotify);
    QVERIFY(server.listen());
    // The pattern runs to the end of the line, so a refusal for some other reason fails the test;
    // so does a message that never comes.
    if (!refusal.isEmpty()) {
        // Says which check failed and for which host; nothing of the exchange.
        QTest::ignoreMessage(QtInfoMsg,
                             QRegularExpression(u"^TLS connection to "_s + QRegularExpression::escape(host) +
                                                u" failed: the handshake failed: "_s + refusal + u'$'));
    }

    const std::optional<HttpAnswer> answer = get(host, server.port(), toQt(m_ca.get()));
    QVERIFY(answer);
    QCOMPARE(answer->complete, refusal.isEmpty());
    if (refusal.isEmpty()) {
        QCOMPARE(answer->status, 200);
        QCOMPARE(answer->body, QByteArray("fine"));
        QVERIFY(server.request().startsWith("GET /answer HTTP/1.1\r\n"));
    } else {
        // The request never left: the token went nowhere.
        QVERIFY(server.request().isEmpty());
    }
}

void TestClientConnection::peerEndings_data() {
    QTest::addColumn<Ending>("ending");
    QTest::addColumn<bool>("withLength");
    QTest::addColumn<int>("bodyBytes");
    QTest::addColumn<bool>("complete");
    // Larger than a record: the answer arrives in many.
    QTest::newRow("close_notify after a long answer") << Ending::CloseNotify << true << 300'000 << true;
    // Content-Length already proves that the body is whole, so the missing close_notify does no
    // harm here.
    QTest::newRow("no close_notify after an answer of known length") << Ending::FinOnly << true << 300'000 << true;
    // Without a length, close_notify is the proof that the body was not cut short.
    QTest::newRow("answer until close_notify") << Ending::CloseNotify << false << 40'000 << true;
    // The end of an answer that runs until the close cannot be told from a cut.
    QTest::newRow("answer until a close without close_notify") << Ending::FinOnly << false << 40'000 << false;
    QTest::newRow("record cut off") << Ending::CutMidRecord << true << 40'000 << false;
    QTest::newRow("record damaged") << Ending::Damaged << true << 40'000 << false;
    // In this row and the next the server never gets to send its answer, so the body size does not
    // matter.
    QTest::newRow("closed during the handshake") << Ending::HandshakeEnd << true << 0 << false;
    QTest::newRow("peer without TLS") << Ending::Garbage << true << 0 << false;
}

void TestClientConnection::peerEndings() {
    QFETCH(Ending, ending);
    QFETCH(bool, withLength);
    QFETCH(int, bodyBytes);
    QFETCH(bool, complete);
    const QByteArray body = numberedBody(bodyBytes);
    TlsServer server(m_certificates.at(u"good"_s).get(), m_serverKey.get(), answerWith(body, withLength), ending);
    QVERIFY(server.listen());
    // Matches just the start of the line, because the reason differs from row to row.
    if (!complete) {
        QTest::ignoreMessage(QtInfoMsg, QRegularExpression(u"^TLS connection to 127\\.0\\.0\\.1 failed: "_s));
    }

    const std::optional<HttpAnswer> answer = get(u"127.0.0.1"_s, server.port(), toQt(m_ca.get()));
    QVERIFY(answer);
    QCOMPARE(answer->complete, complete);
    if (complete) {
        QCOMPARE(answer->status, 200);
        // Compared before the contents, so that lost data shows as two numbers; the QVERIFY below
        // keeps a body of 300'000 bytes out of the output.
        QCOMPARE(answer->body.size(), body.size());
        QVERIFY(answer->body == body);
    }
}

QTEST_GUILESS_MAIN(TestClientConnection)
#include "tst_client_connection.moc"
