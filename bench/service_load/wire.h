#pragma once

#include "protocol/envelope.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessaly::bench {

using Json = protocol::Json;
using Clock = std::chrono::steady_clock;

// Answer bodies handed back for the next answers of any client on the same thread: a listing is
// megabytes, and fresh memory for each costs page faults. With many clients each sending a few
// requests, a body per client would mostly be fresh memory.
class BodyPool {
public:
    std::string take();
    void give(std::string&& body);

private:
    std::vector<std::string> m_spares;
};

// What every request carries besides its own path, body and token.
struct WireSettings {
    protocol::Bytes key;
    std::string deviceHash; // 64 hex digits
    std::string locale = "en_US";
    boost::asio::ip::tcp::endpoint endpoint;
    BodyPool* bodies = nullptr; // when set, shared by the clients; the clients' thread only
    // The address connections are made from (any of 127.0.0.0/8 on loopback); none: the system's.
    std::optional<boost::asio::ip::address> source;
};

// The body of a request: the sealed envelope as a form.
std::string sealedForm(const protocol::Bytes& key, const Json& object);
// An answer body {"encrypted": envelope} opened; throws on anything else.
Json openAnswer(const protocol::Bytes& key, std::string_view body);

struct Reply {
    int status = 0;
    std::string body;
    Clock::time_point sent;    // just before the first byte went out
    Clock::duration latency{}; // from then to the last byte received
};

// One keep-alive HTTP/1.1 connection, opened on first use and again after the service closed it.
class HttpClient {
public:
    HttpClient(const boost::asio::any_io_executor& executor, const WireSettings& wire);

    // `body` is sealed before the clock starts; an empty `token` sends no Authorization.
    // Throws boost::system::system_error when the connection fails.
    boost::asio::awaitable<Reply> send(boost::beast::http::verb verb, std::string target,
                                       std::optional<Json> body, std::string token);
    // Hands an answer body back for the next answer (to the shared pool when there is one).
    void recycle(std::string&& body);

private:
    const WireSettings& m_wire;
    boost::beast::tcp_stream m_stream;
    boost::beast::flat_buffer m_buffer;
    std::string m_spare;
    bool m_connected = false;
};

// A frame of the live channel as it arrived; opened later, away from the timed path.
struct Frame {
    Clock::time_point received;
    std::string text;
};

// One live channel session; keeps every message it receives. After the upgrade it reads the
// socket itself: a frame from the service is a few header bytes and the text, so the reading
// side costs little more than the socket read, and a thousand sessions on one thread time their
// arrivals instead of queueing behind each other's parsing.
class LiveSession {
public:
    LiveSession(const boost::asio::any_io_executor& executor, const WireSettings& wire);

    // Connects, shakes hands on "/vaults/<id>" and reads the first message into frames().
    boost::asio::awaitable<void> open(std::string vaultId, std::string token);
    // Reads messages until the connection ends or close() is called. Calls `onFrame` after each.
    boost::asio::awaitable<void> readAll(std::function<void()> onFrame);
    void close();

    std::vector<Frame>& frames() { return m_frames; }

private:
    enum class Read { Message, Control, Incomplete };
    // Takes one frame from the front of the buffer: a whole text message (appended to
    // frames() with `received`), a control frame (a ping is answered), or nothing yet.
    // Throws on a close frame or a frame a service never sends.
    Read takeFrame(Clock::time_point received);
    boost::asio::awaitable<void> readMore();

    const WireSettings& m_wire;
    boost::asio::ip::tcp::socket m_socket;
    boost::beast::flat_buffer m_buffer;
    std::string m_partial; // the fragments so far of a message sent in several frames
    bool m_inMessage = false;
    std::string m_pong;    // a pong to send before the next read
    std::vector<Frame> m_frames;
};

} // namespace tessaly::bench
