#pragma once

#include <memory>
#include <optional>
#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QSslConfiguration>
#include <QUrl>

class QTcpSocket;

namespace tessaly {

struct TlsSession;

// One client connection to a service, plain TCP or TLS, for callers that send secrets (a bearer
// token in a request head) and must know where every plaintext copy of them lives.
//
// Plain: the socket is opened unbuffered, so a write goes from the caller's buffer straight to
// the system (a buffered socket copies a short write into a buffer of its own and frees that
// later without a wipe).
//
// TLS is our own, on OpenSSL over a plain socket, for the same reason: a library TLS socket
// copies short writes into a buffer of its own before encrypting them. Here a write is handed to
// the record layer straight from the caller's buffer and encrypted in place in OpenSSL's record
// buffer, so only ciphertext is left there; only ciphertext reaches the socket. Received
// plaintext is cleansed by OpenSSL once copied out, and arrives in a buffer of ours that is
// wiped when it outgrows its space. The peer must present a chain to one of the trust anchors,
// valid now and naming the URL's host (an IP literal must be named as that address); TLS 1.2 at
// least. Anything else fails the connection, with one diagnostic line that names the host and
// why, never a byte of the exchange.
class ClientConnection : public QObject {
    Q_OBJECT

public:
    // TLS when `tls` is set, trusting its CA certificates (the system's when it lists none).
    ClientConnection(const std::optional<QSslConfiguration>& tls, QObject* parent);
    ~ClientConnection() override;

    // Starts connecting to the URL's host; wire the signals first.
    void connectTo(const QUrl& url, int defaultPort);
    // Sends the bytes after ready(); the caller may wipe them as soon as this returns.
    void write(QByteArrayView bytes);
    // What has arrived since the last call.
    QByteArray readAll();
    // True while bytes are waiting to be read.
    bool hasBytes() const;
    // True once a plain connection has read the peer's close: an unbuffered socket that reads it
    // just becomes unconnected, without a signal. A TLS connection says so with peerClosed().
    bool readTheEnd() const;
    // Ends the connection in order: TLS close_notify, then the socket closes after what it holds.
    void close();
    // Drops the connection at once.
    void abort();
    // Hands what is still queued to the system.
    void flush();

Q_SIGNALS:
    // Connected and, for TLS, the handshake done and the peer verified: ready for writing.
    void ready();
    void readyRead();
    void bytesWritten();
    // The peer ended the connection in order (FIN; for TLS, close_notify). Bytes that came
    // before it may still be waiting.
    void peerClosed();
    // Everything else that ends a connection: no connection, a reset, a failed handshake or
    // verification, a damaged or cut-off record.
    void failed();

private:
    void tlsConnected();
    void tlsReceive();
    void tlsSocketClosed();
    // Reads what the record layer has decrypted; false when the connection failed.
    bool tlsReadRecords();
    void tlsSendPending();
    void tlsFail(const char* what);

    QTcpSocket* m_socket = nullptr;
    std::unique_ptr<TlsSession> m_tls;
    QString m_host;
    QByteArray m_received; // TLS: decrypted bytes not yet read
};

} // namespace tessaly
