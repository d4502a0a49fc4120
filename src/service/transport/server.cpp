/*
 * Binds the port, accepts connections and hands each to an HttpSession, plain or TLS, until told
 * to stop. The owner calls listen() and then run(), which lends its own thread to the I/O loop and
 * returns after the shutdown. Accepting, refusing and stopping all happen on m_strand, which is
 * why m_stopping and the refusal counters need no lock; each connection gets a strand of its own.
 * Handler calls have two worker pools, shared with the sessions through m_context. Shutdown closes
 * the acceptor, asks sessions and channels to end, and stops the loop by timer if they take too
 * long.
 */
#include "service/transport/server.h"

#include "service/transport/http_session.h"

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

// The longest that open connections can hold up a shutdown before the I/O loop is stopped under
// them.
constexpr std::chrono::seconds stopGrace{3};

std::size_t hardwareThreads() {
    // hardware_concurrency may return 0 when the count is unknown; a pool without threads would
    // run nothing.
    return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

std::size_t ioThreadCount(const ServerConfig& config) {
    return config.ioThreads != 0 ? config.ioThreads : hardwareThreads();
}

std::size_t workerThreadCount(const ServerConfig& config) {
    // At least two, so that on a single processor one slow call does not hold up all the others.
    return config.workerThreads != 0 ? config.workerThreads : std::max<std::size_t>(2, hardwareThreads());
}

// As many as the other workers: a flood of sign-ins shares the processors with everything else
// instead of queueing ahead of it.
std::size_t passwordWorkerThreadCount(const ServerConfig& config) {
    return config.passwordWorkerThreads != 0 ? config.passwordWorkerThreads : workerThreadCount(config);
}

// TLS 1.2 with forward secrecy and authenticated encryption only; TLS 1.3 as OpenSSL offers it.
constexpr const char* tls12Ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                     "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                     "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Shortest time between two refusal notices, so that a flood of connections does not flood the log
// as well.
constexpr std::chrono::seconds refusalNoticeEvery{60};

std::string describe(const std::string& host, std::uint16_t port) {
    // A colon in the host means an IPv6 literal, which is put in brackets to keep its colons apart
    // from the one before the port.
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

} // namespace

// Order matters towards the end: the key can be compared with the certificate only once both are
// loaded. Any failing step throws, leaving the context half set up, so it must not be used after
// an exception.
void configureTls(net::ssl::context& tls, const std::filesystem::path& certFile,
                  const std::filesystem::path& keyFile) {
    tls.set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                    net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                    net::ssl::context::no_tlsv1_1 | net::ssl::context::no_compression);
    SSL_CTX* ctx = tls.native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // A client asking to renegotiate again and again costs us a handshake each time.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    // This list governs TLS 1.2 and below; OpenSSL configures the TLS 1.3 suites separately. The
    // call fails only if not one of the named suites is available.
    if (SSL_CTX_set_cipher_list(ctx, tls12Ciphers) != 1)
        throw TlsSetupError("this OpenSSL offers none of the TLS 1.2 cipher suites the service uses");
    // An idle connection gives its read and write buffers back.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    boost::system::error_code ec;
    // The file is PEM with the server's own certificate first and the intermediates after it.
    tls.use_certificate_chain_file(certFile.string(), ec);
    if (ec)
        throw TlsSetupError("cannot load the TLS certificate chain from " + certFile.string() + ": " +
                            ec.message());
    tls.use_private_key_file(keyFile.string(), net::ssl::context::pem, ec);
    if (ec)
        throw TlsSetupError("cannot load the TLS private key from " + keyFile.string() + ": " + ec.message());
    if (SSL_CTX_check_private_key(ctx) != 1)
        throw TlsSetupError("the TLS private key does not match the certificate");
}

// Members are initialised in the order the class declares them, and nearly all of them read
// m_config or m_io, so those must stay ahead of their users. The parameter config is already moved
// from here; use m_config.
Server::Server(ServerConfig config, ApiHandler& handler, LiveHub& hub)
    : m_config(std::move(config)), m_hub(hub), m_io(static_cast<int>(ioThreadCount(m_config))),
      m_strand(net::make_strand(m_io)), m_acceptor(m_strand), m_signals(m_strand), m_graceTimer(m_strand),
      m_acceptRetry(m_strand), m_workers(workerThreadCount(m_config)),
      m_passwordWorkers(passwordWorkerThreadCount(m_config)),
      m_context(std::make_shared<TransportContext>(handler, hub, m_config.transportKey, m_workers,
                                                   m_passwordWorkers, m_config.limits, m_config.accessLog,
                                                   m_config.failureText)) {
    // Channels that fall behind the store catch up from the handler.
    hub.setSource(&handler);
    // One lane per I/O thread: an event's writes to its channels are shared out among them.
    std::vector<net::any_io_executor> lanes;
    for (std::size_t i = 0; i < ioThreadCount(m_config); ++i)
        lanes.emplace_back(net::make_strand(m_io));
    hub.setLanes(std::move(lanes));
    if (!m_config.updatesDir.empty()) {
        std::error_code ec;
        // canonical resolves symbolic links into one absolute path and reports a missing folder
        // through ec, so is_directory is asked only about a path that exists. A bad setting thus
        // fails at construction, before a port is bound.
        m_context->updatesDir = std::filesystem::canonical(m_config.updatesDir, ec);
        if (ec || !std::filesystem::is_directory(m_context->updatesDir))
            throw ServerError("the updates folder " + m_config.updatesDir.string() + " is not a folder");
    }
}

// Both pools are told to stop before either is joined, so the second takes no new calls while the
// first finishes. Calls already running are waited for, since they may still use members of this
// object. After a completed run() the pools are joined already and this does nothing more.
Server::~Server() {
    m_workers.stop();
    m_passwordWorkers.stop();
    m_workers.join();
    m_passwordWorkers.join();
    // The lanes are strands of this server's I/O context.
    m_hub.setLanes({});
}

tcp::endpoint Server::listen() {
    // Naming just one of the two files also turns TLS on, so a forgotten key or certificate fails
    // loudly in configureTls instead of falling back to plain HTTP.
    if (!m_config.tlsCertFile.empty() || !m_config.tlsKeyFile.empty()) {
        m_tls.emplace(net::ssl::context::tls_server);
        configureTls(*m_tls, m_config.tlsCertFile, m_config.tlsKeyFile);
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
        // Reached when the host is not a literal address. The lookup blocks, which holds up nobody
        // because the loop is not running yet.
        tcp::resolver resolver(m_io);
        const auto results = resolver.resolve(m_config.host, std::to_string(m_config.port), ec);
        if (ec || results.empty())
            throw ServerError("cannot resolve " + m_config.host + (ec ? ": " + ec.message() : std::string()));
        // Only the first address is bound, even when the name has several.
        endpoint = results.begin()->endpoint();
    }

    // Each step runs only if the one before succeeded, so ec holds the first error for the message
    // below. The reuse option has to be set before bind to have an effect; on POSIX systems it
    // lets a restarted service bind while old connections linger in TIME_WAIT.
    m_acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        m_acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec)
        m_acceptor.bind(endpoint, ec);
    if (!ec)
        m_acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec)
        throw ServerError("cannot listen on " + where + ": " + ec.message());
    // With port 0 the system picks a free port, and this is where the caller learns which.
    return m_acceptor.local_endpoint();
}

void Server::run() {
    if (m_config.stopOnSignals) {
        m_signals.add(SIGINT);
        m_signals.add(SIGTERM);
        // Cancelling the wait during shutdown also calls this handler, with an error, so only a
        // real signal starts a stop.
        m_signals.async_wait([this](const boost::system::error_code& ec, int) {
            if (!ec)
                beginStop();
        });
    }
    // Posted rather than called, because accept() belongs on the strand. It also gives the loop
    // its first work: run() on a context with nothing to do returns at once.
    net::post(m_strand, [this] { accept(); });

    auto serve = [this] {
        while (true) {
            try {
                // Returns when the context is stopped or out of work. After an exception from a
                // handler, run() may simply be called again without a restart, which the
                // surrounding loop relies on.
                m_io.run();
                return;
            } catch (const std::exception& e) {
                // A fault in one connection's handler must not take the service down.
                std::cerr << "internal error in the I/O loop: " << e.what() << std::endl;
            }
        }
    };
    std::vector<std::thread> threads;
    // Counts from 1 because the calling thread serves too: with 4 I/O threads, three are started
    // here.
    for (std::size_t i = 1; i < ioThreadCount(m_config); ++i)
        threads.emplace_back(serve);
    serve();
    for (auto& thread : threads)
        thread.join();
    m_context->registry.forgetWhenEmpty();
    // Calls already taken on finish; their answers have nowhere to go.
    m_workers.join();
    m_passwordWorkers.join();
}

void Server::stop() {
    // Only queues the request, so it returns before anything has stopped. Called ahead of run(),
    // it waits in the strand's queue and comes before the first accept(), which then finds
    // m_stopping set.
    net::post(m_strand, [this] { beginStop(); });
}

void Server::beginStop() {
    // A signal and stop() may both arrive; the second finds the work done.
    if (m_stopping)
        return;
    // Set before the acceptor is closed: an accept that has already succeeded may still have its
    // handler queued, and the flag keeps it from serving a new connection.
    m_stopping = true;
    boost::system::error_code ec;
    m_signals.cancel(ec);
    m_acceptor.close(ec);
    m_acceptRetry.cancel();
    m_graceTimer.expires_after(stopGrace);
    m_graceTimer.async_wait([this](const boost::system::error_code& error) {
        if (!error)
            m_io.stop();
    });
    // The loop ends through this callback or the grace timer, whichever comes first; stopping the
    // context twice does no harm.
    m_context->registry.stopAll([this] { m_io.stop(); });
    m_hub.closeAll();
}

void Server::accept() {
    if (m_stopping)
        return;
    // One accept is outstanding at a time. The new socket is bound to a fresh strand, while this
    // handler runs on m_strand, the acceptor's own executor.
    m_acceptor.async_accept(net::make_strand(m_io),
                            [this](const boost::system::error_code& ec, tcp::socket socket) {
                                if (m_stopping || ec == net::error::operation_aborted)
                                    return;
                                if (ec) {
                                    // Out of descriptors and the like: pause instead of spinning on the
                                    // error.
                                    m_acceptRetry.expires_after(std::chrono::milliseconds(100));
                                    // beginStop cancels this timer. If its handler was already
                                    // queued by then, accept() checks m_stopping itself.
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
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec)
        return; // gone already
    std::string client = clientAddressKey(peer.address());
    // The budget is checked before any session or TLS state exists, so a refused connection costs
    // little. The slot then travels with the connection into its session.
    auto slot = m_context->connections.take(client);
    if (!slot) {
        refuseConnection(std::move(socket));
        return;
    }
    // Live events and answers are small: send them at once.
    socket.set_option(tcp::no_delay(true), ec);
    // One deadline, counted from the accept, covers both the wait for the first bytes and the
    // session's reading of the header. With a limit of 10 seconds, a TLS client that stays silent
    // for 4 has 6 left.
    const auto headerDeadline = std::chrono::steady_clock::now() + m_config.limits.headerTimeout;
    if (m_tls)
        awaitClientHello(std::move(socket), std::move(client), std::move(*slot), headerDeadline);
    else
        std::make_shared<HttpSession<PlainStream>>(std::move(socket), m_context, std::move(client),
                                                   std::move(*slot))
            ->run(headerDeadline);
}

// A TLS stream holds tens of kilobytes of buffers from the start: it is made only once the
// client has sent something, so that connections that never say hello cost what plain ones do.
void Server::awaitClientHello(tcp::socket socket, std::string client, SlotLimiter::Slot slot,
                              std::chrono::steady_clock::time_point headerDeadline) {
    // Owned jointly by the two handlers below, so the socket and its slot last until both have
    // run. socket must be declared before deadline, which takes its executor from it.
    struct Waiting {
        Waiting(tcp::socket s, std::string c, SlotLimiter::Slot sl)
            : socket(std::move(s)), deadline(socket.get_executor()), client(std::move(c)),
              slot(std::move(sl)) {}
        tcp::socket socket;
        net::steady_timer deadline; // on the socket's strand, like the wait
        std::string client;
        SlotLimiter::Slot slot;
    };
    auto waiting = std::make_shared<Waiting>(std::move(socket), std::move(client), std::move(slot));
    waiting->deadline.expires_at(headerDeadline);
    // Closing the socket makes the pending read wait finish with an error, and the connection and
    // its slot go with the last reference. If this handler was already queued when the client
    // spoke, it closes a moved-from socket that no longer owns the connection.
    waiting->deadline.async_wait([waiting](const boost::system::error_code& ec) {
        boost::system::error_code ignored;
        if (!ec)
            waiting->socket.close(ignored);
    });
    // wait_read reports that data has arrived without reading it, so the ClientHello is still
    // there for the handshake.
    waiting->socket.async_wait(
        tcp::socket::wait_read, [this, waiting, headerDeadline](const boost::system::error_code& ec) {
            waiting->deadline.cancel();
            if (ec)
                return;
            std::make_shared<HttpSession<TlsStream>>(std::move(waiting->socket), *m_tls, m_context,
                                                     std::move(waiting->client), std::move(waiting->slot))
                ->run(headerDeadline);
        });
}

void Server::refuseConnection(tcp::socket socket) {
    boost::system::error_code ec;
    // A reset, not a close: no TIME_WAIT is left behind for a connection we never served.
    socket.set_option(net::socket_base::linger(true, 0), ec);
    socket.close(ec);
    ++m_refused;
    const auto now = std::chrono::steady_clock::now();
    // Refusals in between are only counted. After a notice at second 100, 40 refusals pass
    // silently, and one at second 160 reports 41.
    if (now - m_lastRefusalNotice < refusalNoticeEvery)
        return;
    m_lastRefusalNotice = now;
    std::cerr << "connection budget reached: " << m_refused << " connection(s) refused (at most "
              << m_config.limits.maxConnections << " in all and " << m_config.limits.maxConnectionsPerAddress
              << " per client address)" << std::endl;
    // Starting again from zero makes each refusal appear in no more than one notice.
    m_refused = 0;
}

} // namespace tessaly::service
