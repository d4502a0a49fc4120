#pragma once

#include "service/api_types.h"
#include "service/live_hub.h"
#include "service/request_codec.h"

#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <cstdint>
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
    std::chrono::seconds readTimeout{30};
    std::chrono::seconds channelIdleTimeout{60};
    std::size_t channelQueueLimit = 1000;
    std::size_t channelMessageLimit = 64 * 1024;
};

// What every session shares; sessions hold it by shared_ptr, so it outlives the last of them.
struct TransportContext {
    ApiHandler& handler;
    LiveHub& hub;
    protocol::Bytes key;
    boost::asio::thread_pool& workers;
    TransportLimits limits;
    std::function<void(const std::string&)> accessLog;
    // The `message` of a refusal in the language of X-User-Locale; empty: English.
    std::function<std::string(std::string_view locale, TransportFailure failure)> failureText;
    SessionRegistry registry;
};

} // namespace tessaly::service
