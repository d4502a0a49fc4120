#include "client_connection.h"

#include "secret_wipe.h"

#include <algorithm>
#include <mutex>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <QHostAddress>
#include <QList>
#include <QLoggingCategory>
#include <QPointer>
#include <QSslCertificate>
#include <QTcpSocket>
#include <QTimer>
#include <utility>

// The REST client prints nothing itself: why a connection failed is there for whoever turns
// the category on (QT_LOGGING_RULES="tessaly.tls.info=true").
Q_LOGGING_CATEGORY(lcTls, "tessaly.tls", QtWarningMsg)

namespace tessaly {

namespace {

// The most a record carries; reads and writes of the socket go in pieces of this size.
constexpr int chunkBytes = 16 * 1024;

// Read once: listing the system's roots reads a folder of files.
const QList<QSslCertificate>& systemAnchors() {
    // Never destroyed: certificates outliving the TLS backend at exit would be freed by it.
    static const auto* anchors = new QList<QSslCertificate>(QSslConfiguration::systemCaCertificates());
    return *anchors;
}

// A store holding these anchors, with a reference for the caller. The last one built is kept:
// every connection of a run trusts the same list, and building it parses every certificate.
X509_STORE* trustStore(const QList<QSslCertificate>& anchors) {
    struct Cache {
        std::mutex mutex;
        QList<QSslCertificate> anchors;
        X509_STORE* store = nullptr;
    };
    static auto& cache = *new Cache; // never destroyed, as above
    std::lock_guard lock(cache.mutex);
    if (!cache.store || cache.anchors != anchors) {
        X509_STORE* store = X509_STORE_new();
        if (!store) {
            return nullptr;
        }
        for (const QSslCertificate& anchor : anchors) {
            const QByteArray der = anchor.toDer();
            const auto* bytes = reinterpret_cast<const unsigned char*>(der.constData());
            if (X509* certificate = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()))) {
                X509_STORE_add_cert(store, certificate);
                X509_free(certificate);
            }
        }
        ERR_clear_error(); // a duplicate or an unreadable anchor is passed over
        X509_STORE_free(cache.store);
        cache.store = store;
        cache.anchors = anchors;
    }
    X509_STORE_up_ref(cache.store);
    return cache.store;
}

// Makes room for `wanted` bytes in a fresh buffer and wipes the old one: growing in place could
// leave a copy behind in memory given back.
void reserveWiping(QByteArray& bytes, qsizetype wanted) {
    QByteArray larger;
    larger.reserve(std::max(wanted, 2 * bytes.capacity()));
    larger.append(bytes);
    wipe(bytes);
    bytes = std::move(larger);
}

} // namespace

struct TlsSession {
    QList<QSslCertificate> anchors;
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    BIO* incoming = nullptr; // ciphertext from the peer, owned by `ssl`
    BIO* outgoing = nullptr; // ciphertext for the peer, owned by `ssl`
    bool established = false;
    bool closeNotified = false;
    bool ended = false; // failed or closed: nothing more is reported

    ~TlsSession() {
        SSL_free(ssl);
        SSL_CTX_free(context);
    }

    // Peer verified against the anchors, its certificate naming `host`; false when OpenSSL
    // cannot set that up.
    bool setUp(const QString& host) {
        context = SSL_CTX_new(TLS_client_method());
        if (!context || SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) {
            return false;
        }
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
        // Decrypted records are cleansed from OpenSSL's buffer once copied out, and on free.
        SSL_CTX_set_options(context, SSL_OP_CLEANSE_PLAINTEXT | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
        X509_STORE* store = trustStore(anchors);
        if (!store) {
            return false;
        }
        SSL_CTX_set_cert_store(context, store);

        ssl = SSL_new(context);
        incoming = BIO_new(BIO_s_mem());
        outgoing = BIO_new(BIO_s_mem());
        if (!ssl || !incoming || !outgoing) {
            BIO_free(incoming);
            BIO_free(outgoing);
            incoming = outgoing = nullptr;
            return false;
        }
        SSL_set_bio(ssl, incoming, outgoing);
        SSL_set_connect_state(ssl);

        const QByteArray name = host.toUtf8();
        if (QHostAddress().setAddress(host)) {
            // An address is checked against the certificate's IP entries and sent without SNI.
            return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.constData()) == 1;
        }
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        return SSL_set1_host(ssl, name.constData()) == 1 &&
               SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                        const_cast<char*>(name.constData())) == 1;
    }
};

ClientConnection::ClientConnection(const std::optional<QSslConfiguration>& tls, QObject* parent)
    : QObject(parent), m_socket(new QTcpSocket(this)) {
    connect(m_socket, &QTcpSocket::bytesWritten, this, [this] { Q_EMIT bytesWritten(); });
    if (!tls) {
        connect(m_socket, &QTcpSocket::connected, this, &ClientConnection::ready);
        connect(m_socket, &QTcpSocket::readyRead, this, &ClientConnection::readyRead);
        connect(m_socket, &QTcpSocket::disconnected, this, &ClientConnection::peerClosed);
        connect(m_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
            if (error == QAbstractSocket::RemoteHostClosedError) {
                Q_EMIT peerClosed();
            } else {
                Q_EMIT failed();
            }
        });
        return;
    }
    m_tls = std::make_unique<TlsSession>();
    m_tls->anchors = tls->caCertificates();
    if (m_tls->anchors.isEmpty()) {
        m_tls->anchors = systemAnchors();
    }
    connect(m_socket, &QTcpSocket::connected, this, &ClientConnection::tlsConnected);
    connect(m_socket, &QTcpSocket::readyRead, this, &ClientConnection::tlsReceive);
    connect(m_socket, &QTcpSocket::disconnected, this, &ClientConnection::tlsSocketClosed);
    connect(m_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        if (error == QAbstractSocket::RemoteHostClosedError) {
            tlsSocketClosed();
        } else if (!m_tls->ended) {
            // No connection, or a reset: nothing of TLS to tell.
            m_tls->ended = true;
            m_socket->abort();
            Q_EMIT failed();
        }
    });
}

ClientConnection::~ClientConnection() {
    wipe(m_received);
}

void ClientConnection::connectTo(const QUrl& url, int defaultPort) {
    const auto port = static_cast<quint16>(url.port(defaultPort));
    if (!m_tls) {
        m_socket->connectToHost(url.host(), port, QIODevice::ReadWrite | QIODevice::Unbuffered);
        return;
    }
    // The name as the certificate holds it: an international name in its ASCII form.
    m_host = url.host(QUrl::FullyEncoded);
    if (!m_tls->setUp(m_host)) {
        QTimer::singleShot(0, this, [this] { tlsFail("it could not be set up"); });
        return;
    }
    m_socket->connectToHost(url.host(), port);
}

void ClientConnection::write(QByteArrayView bytes) {
    if (!m_tls) {
        m_socket->write(bytes.data(), bytes.size());
        return;
    }
    if (!m_tls->established || m_tls->ended) {
        return;
    }
    // Straight from the caller's buffer into a record, encrypted where it was built.
    ERR_clear_error();
    std::size_t written = 0;
    const bool sent = SSL_write_ex(m_tls->ssl, bytes.data(), static_cast<std::size_t>(bytes.size()), &written) == 1;
    tlsSendPending();
    if (!sent) {
        tlsFail("a record could not be written");
    }
}

QByteArray ClientConnection::readAll() {
    if (!m_tls) {
        return m_socket->readAll();
    }
    return std::exchange(m_received, QByteArray());
}

bool ClientConnection::hasBytes() const {
    return m_tls ? !m_received.isEmpty() : m_socket->bytesAvailable() > 0;
}

bool ClientConnection::readTheEnd() const {
    return !m_tls && m_socket->state() == QAbstractSocket::UnconnectedState;
}

void ClientConnection::close() {
    if (m_tls && m_tls->established && !m_tls->ended) {
        ERR_clear_error();
        SSL_shutdown(m_tls->ssl); // our close_notify; the peer's is not waited for
        tlsSendPending();
        ERR_clear_error();
    }
    if (m_tls) {
        m_tls->ended = true;
    }
    m_socket->disconnectFromHost();
}

void ClientConnection::abort() {
    if (m_tls) {
        m_tls->ended = true;
    }
    m_socket->abort();
}

void ClientConnection::flush() {
    m_socket->flush();
}

void ClientConnection::tlsConnected() {
    if (m_tls->ended) {
        return;
    }
    ERR_clear_error();
    const int result = SSL_do_handshake(m_tls->ssl);
    tlsSendPending();
    if (result != 1 && SSL_get_error(m_tls->ssl, result) != SSL_ERROR_WANT_READ) {
        tlsFail("the handshake could not start");
    }
}

void ClientConnection::tlsReceive() {
    if (m_tls->ended) {
        return;
    }
    char buffer[chunkBytes];
    for (;;) {
        const qint64 got = m_socket->read(buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        BIO_write(m_tls->incoming, buffer, static_cast<int>(got));
    }

    const QPointer<ClientConnection> self(this);
    if (!m_tls->established) {
        ERR_clear_error();
        const int result = SSL_do_handshake(m_tls->ssl);
        tlsSendPending();
        if (result != 1) {
            if (SSL_get_error(m_tls->ssl, result) != SSL_ERROR_WANT_READ) {
                tlsFail("the handshake failed");
            }
            return;
        }
        m_tls->established = true;
        Q_EMIT ready();
        if (!self || m_tls->ended) {
            return;
        }
    }
    if (!tlsReadRecords()) {
        return;
    }
    if (!m_received.isEmpty()) {
        Q_EMIT readyRead();
        if (!self || m_tls->ended) {
            return;
        }
    }
    if (m_tls->closeNotified) {
        m_tls->ended = true;
        Q_EMIT peerClosed();
    }
}

bool ClientConnection::tlsReadRecords() {
    for (;;) {
        const qsizetype held = m_received.size();
        if (m_received.capacity() - held < chunkBytes) {
            reserveWiping(m_received, held + chunkBytes);
        }
        m_received.resize(held + chunkBytes);
        ERR_clear_error();
        std::size_t got = 0;
        const int result = SSL_read_ex(m_tls->ssl, m_received.data() + held, chunkBytes, &got);
        m_received.resize(held + static_cast<qsizetype>(got));
        if (result == 1) {
            continue;
        }
        const int error = SSL_get_error(m_tls->ssl, result);
        tlsSendPending();
        if (error == SSL_ERROR_WANT_READ) {
            return true;
        }
        if (error == SSL_ERROR_ZERO_RETURN) {
            m_tls->closeNotified = true;
            return true;
        }
        tlsFail("a record could not be read");
        return false;
    }
}

void ClientConnection::tlsSocketClosed() {
    if (m_tls->ended) {
        return;
    }
    // Records that came with the close are still read; a close_notify among them ends in order.
    const QPointer<ClientConnection> self(this);
    tlsReceive();
    if (!self || m_tls->ended) {
        return;
    }
    // Without close_notify the stream may have been cut short by anyone on the way.
    tlsFail(m_tls->established ? "the connection closed without close_notify"
                               : "the connection closed during the handshake");
}

void ClientConnection::tlsSendPending() {
    char buffer[chunkBytes];
    while (BIO_ctrl_pending(m_tls->outgoing) > 0) {
        const int got = BIO_read(m_tls->outgoing, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        m_socket->write(buffer, got);
    }
}

void ClientConnection::tlsFail(const char* what) {
    if (m_tls->ended) {
        return;
    }
    m_tls->ended = true;
    // Why, in OpenSSL's words where it has them: a verification error names the check that
    // failed, otherwise the library's reason. Neither carries a byte of the exchange.
    const char* reason = nullptr;
    const long verified = m_tls->ssl ? SSL_get_verify_result(m_tls->ssl) : X509_V_OK;
    if (!m_tls->established && verified != X509_V_OK) {
        reason = X509_verify_cert_error_string(verified);
    } else if (const unsigned long error = ERR_peek_last_error()) {
        reason = ERR_reason_error_string(error);
    }
    ERR_clear_error();
    qCInfo(lcTls).nospace().noquote() << "TLS connection to " << m_host << " failed: " << what
                               << (reason ? ": " : "") << (reason ? reason : "");
    m_socket->abort();
    Q_EMIT failed();
}

} // namespace tessaly
