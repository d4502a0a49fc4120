#pragma once

#include "service/transport/api_types.h"
#include "service/transport/live_hub.h"
#include "service/transport/replay_guard.h"
#include "service/transport/request_codec.h"
#include "service/transport/slot_limiter.h"

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <protocol/envelope.h>
#include <string>

namespace tessaly::service {

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

template <class Stream> inline constexpr bool isTlsStream = std::is_same_v<Stream, TlsStream>;

// A connection the server can end when it stops. stop() may be called from any thread.
class Stoppable {
public:
    virtual ~Stoppable() = default;
    virtual void stop() = 0;
};

// Every open connection, so that stopping the service can end them all.
class SessionRegistry {
public:
    // Returns the id to remove it with; a session added while stopping is stopped at once.
    std::uint64_t add(const std::weak_ptr<Stoppable>& session);
    void remove(std::uint64_t id);
    // Stops every session and calls `whenEmpty` once no session is left (at once if none is).
    void stopAll(std::function<void()> whenEmpty);
    // Drops the callback: the server no longer listens for it.
    void forgetWhenEmpty();

private:
    std::mutex m_mutex;
    std::uint64_t m_nextId = 1;
    std::map<std::uint64_t, std::weak_ptr<Stoppable>> m_sessions;
    bool m_stopping = false;
    std::function<void()> m_whenEmpty;
};

struct TransportLimits {
    std::size_t bodyLimit = 1024 * 1024;
    std::uint32_t headerLimit = 16 * 1024;
    // A new connection must finish its TLS handshake and its first request's header within this,
    // so connections that send nothing, or trickle their header, are dropped early.
    std::chrono::seconds headerTimeout{10};
    // Everything after that: a body, the next request on a kept-alive connection, an answer.
    std::chrono::seconds readTimeout{30};
    // Connections held at once, in all and per client address (an IPv6 client: per /64, the
    // smallest block an end site gets); 0: no limit. Connections past either are reset at once.
    std::size_t maxConnections = 10000;
    std::size_t maxConnectionsPerAddress = 256;
    std::chrono::seconds channelIdleTimeout{60};
    // Bytes of live frames waiting to be sent, per channel and on all channels together. A
    // channel past either is closed with 1013 and its client reconnects to a fresh "sync". A
    // channel's first frame is always taken, so a large "sync" still reaches a client that reads.
    std::size_t channelQueueBytes = 4 * 1024 * 1024;
    std::size_t channelsQueueBytes = 128 * 1024 * 1024;
    // Live channels open at once with one sign-in; the app opens one per shown vault.
    std::size_t channelsPerSession = 8;
    std::size_t channelMessageLimit = 64 * 1024;
    // A sealed body whose initialisation vector was seen within the window is refused. The app
    // never sends a body twice and gives up on a call long before the window ends.
    std::chrono::seconds replayWindow{10 * 60};
    std::size_t replayCapacity = 1'000'000; // vectors remembered, 8 bytes each
};

// What every session shares; sessions hold it by shared_ptr, so it outlives the last of them.
struct TransportContext {
    TransportContext(ApiHandler& apiHandler, LiveHub& liveHub, protocol::Bytes transportKey,
                     boost::asio::thread_pool& workerPool, boost::asio::thread_pool& passwordWorkerPool,
                     TransportLimits transportLimits, std::function<void(const std::string&)> log,
                     std::function<std::string(std::string_view, TransportFailure)> refusalText)
        : handler(apiHandler), hub(liveHub), key(std::move(transportKey)), workers(workerPool),
          passwordWorkers(passwordWorkerPool), limits(transportLimits), accessLog(std::move(log)),
          failureText(std::move(refusalText)),
          connections(limits.maxConnections, limits.maxConnectionsPerAddress),
          channelsBySession(0, limits.channelsPerSession),
          replay(limits.replayWindow, limits.replayCapacity) {}

    ApiHandler& handler;
    LiveHub& hub;
    protocol::Bytes key;
    boost::asio::thread_pool& workers;
    // Calls that hash a password, kept apart so that a flood of them cannot hold every worker.
    boost::asio::thread_pool& passwordWorkers;
    TransportLimits limits;
    std::function<void(const std::string&)> accessLog;
    // The `message` of a refusal in the language of X-User-Locale; empty: English.
    std::function<std::string(std::string_view locale, TransportFailure failure)> failureText;
    SessionRegistry registry;
    SlotLimiter connections;       // keyed by client address
    SlotLimiter channelsBySession; // keyed by the session's token hash
    std::atomic<std::size_t> queuedChannelBytes{0};
    ReplayGuard replay;
    // Canonical; empty: no updates are served.
    std::filesystem::path updatesDir;
};

} // namespace tessaly::service
