/*
 * Runs the network side of the service: opens the listening socket, with TLS if configured,
 * accepts connections and gives each to its own HttpSession. listen() has to succeed before run(),
 * which blocks until the I/O loop ends. Accepting, retrying and stopping all happen on m_strand,
 * so m_stopping needs no lock. Sessions share m_context, through which they reach the handler, the
 * hub and the worker pool.
 */
#include "service/server.h"

#include "service/http_session.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <csignal>
#include <iostream>
#include <openssl/ssl.h>
#include <thread>
#include <vector>

namespace tessaly::service {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Upper limit on how long beginStop lets the I/O loop go on before ending it.
constexpr std::chrono::seconds stopGrace{3};

std::size_t hardwareThreads() {
    // hardware_concurrency() may return 0 when the count is unknown.
    return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

std::size_t ioThreadCount(const ServerConfig& config) {
    return config.ioThreads != 0 ? config.ioThreads : hardwareThreads();
}

std::size_t workerThreadCount(const ServerConfig& config) {
    // At least two workers by default: on a single core that gives one I/O thread and two workers.
    return config.workerThreads != 0 ? config.workerThreads : std::max<std::size_t>(2, hardwareThreads());
}

std::string describe(const std::string& host, std::uint16_t port) {
    // A colon in the host marks an IPv6 literal, which needs brackets: "::1" and 8080 become
    // "[::1]:8080".
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

} // namespace

Server::Server(ServerConfig config, ApiHandler& handler, LiveHub& hub)
    : m_config(std::move(config)), m_hub(hub), m_io(static_cast<int>(ioThreadCount(m_config))),
      m_strand(net::make_strand(m_io)), m_acceptor(m_strand), m_signals(m_strand), m_graceTimer(m_strand),
      m_acceptRetry(m_strand), m_workers(workerThreadCount(m_config)),
      m_context(std::make_shared<TransportContext>(handler, hub, m_config.transportKey, m_workers,
                                                   m_config.limits, m_config.accessLog,
                                                   m_config.failureText)) {}

Server::~Server() {
    // run() joins the workers before it returns; doing it here as well covers a server that never
    // ran.
    m_workers.stop();
    m_workers.join();
}

tcp::endpoint Server::listen() {
    // One path alone is enough to enter this branch, so a half-filled TLS setup fails here instead
    // of falling back to plain HTTP.
    if (!m_config.tlsCertFile.empty() || !m_config.tlsKeyFile.empty()) {
        m_tls.emplace(net::ssl::context::tls_server);
        m_tls->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                           net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                           net::ssl::context::no_tlsv1_1 | net::ssl::context::single_dh_use);
        SSL_CTX_set_min_proto_version(m_tls->native_handle(), TLS1_2_VERSION);
        boost::system::error_code ec;
        m_tls->use_certificate_chain_file(m_config.tlsCertFile.string(), ec);
        if (ec)
            throw TlsSetupError("cannot load the TLS certificate chain from " +
                                m_config.tlsCertFile.string() + ": " + ec.message());
        m_tls->use_private_key_file(m_config.tlsKeyFile.string(), net::ssl::context::pem, ec);
        if (ec)
            throw TlsSetupError("cannot load the TLS private key from " + m_config.tlsKeyFile.string() +
                                ": " + ec.message());
        if (SSL_CTX_check_private_key(m_tls->native_handle()) != 1)
            throw TlsSetupError("the TLS private key does not match the certificate");
    }

    const std::string where = describe(m_config.host, m_config.port);
    tcp::endpoint endpoint;
    boost::system::error_code ec;
    if (m_config.host == "localhost") {
        // Not resolved: a hosts file could map the name to a public address.
        endpoint = tcp::endpoint(net::ip::address_v4::loopback(), m_config.port);
    } else if (const auto address = net::ip::make_address(m_config.host, ec); !ec) {
        endpoint = tcp::endpoint(address, m_config.port);
    } else {
        tcp::resolver resolver(m_io);
        const auto results = resolver.resolve(m_config.host, std::to_string(m_config.port), ec);
        if (ec || results.empty())
            throw ServerError("cannot resolve " + m_config.host + (ec ? ": " + ec.message() : std::string()));
        // The first result is the one used; a name with both IPv4 and IPv6 addresses is served on
        // just one of them.
        endpoint = results.begin()->endpoint();
    }

    // Each step runs only if ec is still clear, so the throw below reports the first failure. The
    // address reuse option has to be set before bind() to have an effect.
    m_acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        m_acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec)
        m_acceptor.bind(endpoint, ec);
    if (!ec)
        m_acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec)
        throw ServerError("cannot listen on " + where + ": " + ec.message());
    // With port 0 the system picks a port, and this is how the caller learns it.
    return m_acceptor.local_endpoint();
}

void Server::run() {
    if (m_config.stopOnSignals) {
        m_signals.add(SIGINT);
        m_signals.add(SIGTERM);
        m_signals.async_wait([this](const boost::system::error_code& ec, int) {
            if (!ec)
                beginStop();
        });
    }
    // Posted so that accept() runs on m_strand; it also gives the loop its first work before the
    // threads start.
    net::post(m_strand, [this] { accept(); });

    auto serve = [this] {
        while (true) {
            try {
                m_io.run();
                return;
            } catch (const std::exception& e) {
                // A fault in one connection's handler must not take the service down.
                std::cerr << "internal error in the I/O loop: " << e.what() << std::endl;
            }
        }
    };
    std::vector<std::thread> threads;
    // Counts from 1 because the calling thread serves too: four I/O threads mean three started
    // here.
    for (std::size_t i = 1; i < ioThreadCount(m_config); ++i)
        threads.emplace_back(serve);
    serve();
    for (auto& thread : threads)
        thread.join();
    m_context->registry.forgetWhenEmpty();
    // Calls already taken on finish; their answers have nowhere to go.
    m_workers.join();
}

void Server::stop() {
    // Can be called from another thread and returns at once; the stop is complete when run()
    // returns.
    net::post(m_strand, [this] { beginStop(); });
}

void Server::beginStop() {
    // A signal and stop() may both arrive; the second must not restart the grace period.
    if (m_stopping)
        return;
    m_stopping = true;
    boost::system::error_code ec;
    m_signals.cancel(ec);
    // A pending accept now completes with operation_aborted, and its handler returns without
    // starting another.
    m_acceptor.close(ec);
    m_acceptRetry.cancel();
    // The loop ends when the grace period runs out, or earlier if the registry calls the callback
    // given to it below.
    m_graceTimer.expires_after(stopGrace);
    m_graceTimer.async_wait([this](const boost::system::error_code& error) {
        if (!error)
            m_io.stop();
    });
    m_context->registry.stopAll([this] { m_io.stop(); });
    m_hub.closeAll();
}

void Server::accept() {
    if (m_stopping)
        return;
    // Each socket gets its own strand: one connection's handlers do not overlap, while different
    // connections run in parallel.
    m_acceptor.async_accept(net::make_strand(m_io),
                            [this](const boost::system::error_code& ec, tcp::socket socket) {
                                // m_stopping is checked as well, since an accept may already have
                                // succeeded when the acceptor was closed.
                                if (m_stopping || ec == net::error::operation_aborted)
                                    return;
                                if (ec) {
                                    // Out of descriptors and the like: pause instead of spinning on the
                                    // error.
                                    m_acceptRetry.expires_after(std::chrono::milliseconds(100));
                                    m_acceptRetry.async_wait([this](const boost::system::error_code& error) {
                                        if (!error)
                                            accept();
                                    });
                                    return;
                                }
                                serveConnection(std::move(socket));
                                accept();
                            });
}

void Server::serveConnection(tcp::socket socket) {
    // A failure to set the option is ignored; it costs latency, not correctness.
    boost::system::error_code ec;
    // Live events and answers are small: send them at once.
    socket.set_option(tcp::no_delay(true), ec);
    // No pointer to the session is kept here, so it has to keep itself alive through its pending
    // operations.
    if (m_tls)
        std::make_shared<HttpSession<TlsStream>>(std::move(socket), *m_tls, m_context)->run();
    else
        std::make_shared<HttpSession<PlainStream>>(std::move(socket), m_context)->run();
}

} // namespace tessaly::service
