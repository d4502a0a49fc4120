#pragma once

#include "service/transport/api_types.h"
#include "service/transport/live_hub.h"
#include "service/transport/server.h"

#include <atomic>
#include <condition_variable>
#include <core/api.h>
#include <core/json.h>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <protocol/envelope.h>
#include <QByteArray>
#include <QFuture>
#include <QString>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tessaly::test {

// Stands in for the service's logic: records what arrives and answers as told.
class StubHandler : public service::ApiHandler {
public:
    struct Handshake {
        std::string vaultId;
        std::optional<std::string> token;
        std::string deviceHash;
    };

    service::ApiReply handle(const service::ApiRequest& request) override;
    std::optional<service::ChannelGrant> authorizeChannel(const std::string& vaultId,
                                                          const std::optional<std::string>& bearerToken,
                                                          const std::string& deviceHash) override;
    std::optional<service::VaultSync> syncState(const std::string& vaultId) override;
    service::StoredEvents eventsAfter(const std::string& vaultId, std::uint64_t after) override;
    bool healthy() override { return storeAnswers; }

    std::vector<service::ApiRequest> requests() const;
    std::vector<Handshake> handshakes() const;

    // Answers every request; by default 200 with {"ok": true}.
    std::function<service::ApiReply(const service::ApiRequest&)> reply;
    // Channels of these vaults are refused; a channel without token always is.
    std::set<std::string> refusedVaults;
    // Vaults whose sync data is missing (deleted meanwhile).
    std::set<std::string> vaultsWithoutSync;
    // The event number each vault's sync holds (0 when absent), and the events stored per vault.
    std::map<std::string, std::uint64_t> syncSeqs;
    std::map<std::string, std::vector<service::LiveEvent>> storedEvents;
    // What the health check is told.
    std::atomic<bool> storeAnswers{true};
    // Channels opened with these tokens are refused (signed out).
    std::set<std::string> refusedTokens;
    // The session expiry granted per token (ms since the epoch); 0 when absent.
    std::map<std::string, std::int64_t> expiryFor;

private:
    mutable std::mutex m_mutex;
    std::vector<service::ApiRequest> m_requests;
    std::vector<Handshake> m_handshakes;
};

// The grant's token hash for a token, as the stub hands it out.
std::string tokenHashFor(const std::string& token);

// A Server on 127.0.0.1 with a port of its own, served by a background thread.
class RunningServer {
public:
    RunningServer(service::ApiHandler& handler, protocol::Bytes key,
                  std::function<void(service::ServerConfig&)> adjust = {});
    ~RunningServer();

    quint16 port() const { return m_port; }
    // http:// or https:// and 127.0.0.1:port.
    QString baseUrl() const;
    service::LiveHub& hub() { return m_hub; }
    std::vector<std::string> accessLog() const;
    // Asks the server to stop; finished() turns true once run() has returned.
    void stop();
    bool finished() const { return m_finished; }

private:
    service::LiveHub m_hub;
    std::unique_ptr<service::Server> m_server;
    bool m_tls = false;
    quint16 m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_finished{false};
    mutable std::mutex m_logMutex;
    std::vector<std::string> m_log;
};

// Waits for a client call, processing events meanwhile; code 0 when it never completed.
APIResponse awaitResponse(const QFuture<APIResponse>& future);

// One exchange over a fresh TCP connection, as raw bytes.
struct RawAnswer {
    int status = 0;  // 0: no answer
    QByteArray head; // status line and headers
    QByteArray body;
    bool connectionClosed = false; // announced "Connection: close" and then ended the connection

    QByteArray header(const QByteArray& name) const;
};
// Reads one answer with a Content-Length from `socket`, `received` holding what came before.
RawAnswer readAnswer(QTcpSocket& socket, QByteArray& received);
RawAnswer rawExchange(quint16 port, const QByteArray& request);
// Several answers read from one connection, e.g. for pipelined requests; fewer when they stop.
std::vector<RawAnswer> rawExchange(quint16 port, const QByteArray& request, int answers);
// The sealed answer opened with `key`; nullopt when it is not {"encrypted": received-form envelope}.
std::optional<Json> openAnswer(const QByteArray& body, const protocol::Bytes& key);

// A throwaway CA and a server certificate for 127.0.0.1 signed by it, made with the openssl
// command. Empty paths when the command is missing or fails (the reason in `error`).
struct TestCertificates {
    QString caFile;
    QString certFile;
    QString keyFile;
    QString error;
};
enum class ServerKey { Ec, Rsa };
TestCertificates makeTestCertificates(const QTemporaryDir& dir, ServerKey serverKey = ServerKey::Ec);

// A connection to 127.0.0.1:port made from `from` (any 127.0.0.0/8 address), once it is
// established or has failed; null when `from` cannot be bound.
std::unique_ptr<QTcpSocket> connectFrom(quint16 port, const QString& from);

QString keyText(const protocol::Bytes& key);
// JSON text for comparisons with readable failure output; "(none)" for nullopt.
QString dumped(const Json& json);
QString dumped(const std::optional<Json>& json);

} // namespace tessaly::test
