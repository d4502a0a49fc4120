#pragma once

#include "service/transport/api_types.h"
#include "service/transport/live_hub.h"
#include "service/transport/transport_context.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace tessaly::service {

struct ServerConfig {
    std::string host; // a literal address or a name to resolve; "localhost" means 127.0.0.1
    std::uint16_t port = 0;
    protocol::Bytes transportKey;
    std::filesystem::path tlsCertFile; // both empty: plain HTTP
    std::filesystem::path tlsKeyFile;
    TransportLimits limits;
    // Served read-only at /apps/tessaly/; empty: not served.
    std::filesystem::path updatesDir;
    std::size_t ioThreads = 0;     // 0: one per hardware thread
    std::size_t workerThreads = 0; // 0: max(2, hardware threads)
    // For calls that hash a password; 0: as many as workerThreads.
    std::size_t passwordWorkerThreads = 0;
    bool stopOnSignals = false; // SIGINT and SIGTERM stop the server
    // One line per request; without it nothing is logged.
    std::function<void(const std::string&)> accessLog;
    // Refusal texts in the request's language; without it they are English.
    std::function<std::string(std::string_view locale, TransportFailure failure)> failureText;
};

// The service cannot start: bad TLS files, an address that cannot be bound. Meant for the operator.
class ServerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The certificate or key cannot be used.
class TlsSetupError : public ServerError {
public:
    using ServerError::ServerError;
};

// Sets up a TLS server context as the service serves it (TLS 1.2 and 1.3, forward-secret
// authenticated ciphers) with the certificate chain and key; throws TlsSetupError.
void configureTls(boost::asio::ssl::context& tls, const std::filesystem::path& certFile,
                  const std::filesystem::path& keyFile);

// HTTP/1.1 and the live channel on one port, plain or TLS. I/O runs on `ioThreads` threads,
// each connection on its own strand; handler calls run on a separate worker pool so that
// slow password hashing never stalls the I/O.
class Server {
public:
    Server(ServerConfig config, ApiHandler& handler, LiveHub& hub);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Loads the TLS files and binds; throws ServerError. Returns the bound endpoint.
    boost::asio::ip::tcp::endpoint listen();
    // Serves until stop() or a signal, then ends every connection and joins every thread.
    void run();
    // From any thread; run() returns soon after.
    void stop();

private:
    void accept();
    void beginStop();
    void serveConnection(boost::asio::ip::tcp::socket socket);
    // Starts the TLS session once the client has sent its first bytes.
    void awaitClientHello(boost::asio::ip::tcp::socket socket, std::string client, SlotLimiter::Slot slot,
                          std::chrono::steady_clock::time_point headerDeadline);
    // Resets a connection past the budget, and says so now and then.
    void refuseConnection(boost::asio::ip::tcp::socket socket);

    ServerConfig m_config;
    LiveHub& m_hub;
    std::optional<boost::asio::ssl::context> m_tls; // outlives the I/O objects that use it
    boost::asio::io_context m_io;
    // Acceptor, signals, timers and the stopping flag live on this strand.
    boost::asio::strand<boost::asio::io_context::executor_type> m_strand;
    boost::asio::ip::tcp::acceptor m_acceptor;
    boost::asio::signal_set m_signals;
    boost::asio::steady_timer m_graceTimer;
    boost::asio::steady_timer m_acceptRetry;
    boost::asio::thread_pool m_workers;
    boost::asio::thread_pool m_passwordWorkers;
    std::shared_ptr<TransportContext> m_context;
    bool m_stopping = false;
    // Refused connections since the last notice; on the strand.
    std::size_t m_refused = 0;
    std::chrono::steady_clock::time_point m_lastRefusalNotice{};
};

} // namespace tessaly::service
