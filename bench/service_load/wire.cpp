/*
 * Exchanges sealed requests and live messages with a service and times them. A request is sealed
 * and its connection made before the clock starts, and the answer body is returned still sealed,
 * so that opening it with openAnswer and handing its memory back with recycle stay outside the
 * measured time. A live session is opened first and then read by readAll, which goes on from the
 * buffer that open left behind. In both, readMore adds bytes to that buffer and takeFrame cuts
 * frames off its front. Clients and sessions hold only a reference to their WireSettings, which
 * must outlive them.
 */
#include "wire.h"

#include "protocol/json_text.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <stdexcept>

namespace tessaly::bench {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// The listing of 100 vaults of 100 entries is a few megabytes; leave ample room.
constexpr std::uint64_t answerLimit = 256ull * 1024 * 1024;

std::string hostHeader(const net::ip::tcp::endpoint& endpoint) {
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

} // namespace

std::string sealedForm(const protocol::Bytes& key, const Json& object) {
    // In the sent form the tag is a Base64 string like the other two members, so all three can be
    // read as text; the received form carries it as a list of bytes instead.
    const Json envelope = protocol::sealSentForm(key, object);
    return protocol::formEncode({{"ciphertext", envelope["ciphertext"].get<std::string>()},
                                 {"iv", envelope["iv"].get<std::string>()},
                                 {"tag", envelope["tag"].get<std::string>()}});
}

Json openAnswer(const protocol::Bytes& key, std::string_view body) {
    // The project's parser: the outer text of a listing is megabytes of Base64.
    const auto parsed = protocol::parseJsonText(body);
    if (!parsed)
        throw protocol::EnvelopeError("answer is not JSON");
    const Json& outer = *parsed;
    // The order matters: `outer` is const, and nlohmann's const operator[] must not be asked for a
    // key that is absent.
    if (!outer.is_object() || !outer.contains("encrypted") || !outer["encrypted"].is_object())
        throw protocol::EnvelopeError("answer is not {\"encrypted\": envelope}");
    return protocol::openReceivedForm(key, outer["encrypted"]);
}

// Hands out the body given back last, or an empty string when there is none. Its old text is still
// in it, so the caller clears it.
std::string BodyPool::take() {
    if (m_spares.empty())
        return {};
    std::string body = std::move(m_spares.back());
    m_spares.pop_back();
    return body;
}

void BodyPool::give(std::string&& body) {
    // As many as there are clients at most, like one spare body per client.
    constexpr std::size_t maxSpares = 256;
    // Past the limit nothing is moved, so the string stays with the caller and its memory goes
    // when the caller drops it.
    if (m_spares.size() < maxSpares)
        m_spares.push_back(std::move(body));
}

HttpClient::HttpClient(const net::any_io_executor& executor, const WireSettings& wire)
    : m_wire(wire), m_stream(executor) {}

// Without a pool one spare is kept, and a second body given back before the next send replaces the
// first.
void HttpClient::recycle(std::string&& body) {
    if (m_wire.bodies)
        m_wire.bodies->give(std::move(body));
    else
        m_spare = std::move(body);
}

// One exchange at a time per client: the stream, the buffer and the connected flag are shared
// between calls. An answer of any status is returned as a Reply; only failures of the exchange
// throw.
net::awaitable<Reply> HttpClient::send(http::verb verb, std::string target, std::optional<Json> body,
                                       std::string token) {
    http::request<http::string_body> request(verb, target, 11);
    request.set(http::field::host, hostHeader(m_wire.endpoint));
    request.set("X-User-Locale", m_wire.locale);
    request.set("X-Device-ID-HASH", m_wire.deviceHash);
    if (!token.empty())
        request.set(http::field::authorization, "Bearer " + token);
    if (body) {
        request.set(http::field::content_type, "application/x-www-form-urlencoded; charset=utf-8");
        request.body() = sealedForm(m_wire.key, *body);
    }
    request.keep_alive(true);
    // Derives Content-Length from the body, so it has to come after the body is set.
    request.prepare_payload();

    try {
        if (!m_connected) {
            // Bytes left from an earlier connection would otherwise be parsed as the start of the
            // next answer.
            m_buffer.clear();
            // Beast reads at most what the buffer holds free, starting from 512 bytes: without
            // room a listing of megabytes arrives in thousands of small reads.
            m_buffer.reserve(64 * 1024);
            // Binding needs an open socket, hence the explicit open; connecting to a single
            // endpoint then keeps that socket and its address. Port 0 lets the system pick a free
            // port.
            if (m_wire.source) {
                m_stream.socket().open(m_wire.endpoint.protocol());
                m_stream.socket().bind(net::ip::tcp::endpoint(*m_wire.source, 0));
            }
            co_await m_stream.async_connect(m_wire.endpoint, net::use_awaitable);
            m_stream.socket().set_option(net::ip::tcp::no_delay(true));
            m_connected = true;
        }
        Reply reply;
        reply.sent = Clock::now();
        co_await http::async_write(m_stream, request, net::use_awaitable);
        std::string spare = m_wire.bodies ? m_wire.bodies->take() : std::move(m_spare);
        // Beast appends to the body it is given, so old text would end up in front of the answer.
        // Clearing keeps the capacity, which is the point of reusing the string.
        spare.clear();
        http::response_parser<http::string_body> parser(std::piecewise_construct,
                                                        std::make_tuple(std::move(spare)));
        // Beast's default limit for an answer is 8 MB, which a large listing could exceed.
        parser.body_limit(answerLimit);
        co_await http::async_read(m_stream, m_buffer, parser, net::use_awaitable);
        reply.latency = Clock::now() - reply.sent;
        auto response = parser.release();
        reply.status = static_cast<int>(response.result_int());
        reply.body = std::move(response.body());
        // The service will not take another request on this connection; clearing the flag makes
        // the next send connect again.
        if (!response.keep_alive()) {
            beast::error_code ignored;
            m_stream.socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
            m_stream.close();
            m_connected = false;
        }
        co_return reply;
    } catch (...) {
        // After a failure it is unknown how much of the request or answer got through, so the
        // connection cannot be reused. The request is not repeated here; the next send starts on a
        // new connection.
        m_stream.close();
        m_connected = false;
        throw;
    }
}

LiveSession::LiveSession(const net::any_io_executor& executor, const WireSettings& wire)
    : m_wire(wire), m_socket(executor) {}

net::awaitable<void> LiveSession::open(std::string vaultId, std::string token) {
    co_await m_socket.async_connect(m_wire.endpoint, net::use_awaitable);
    m_socket.set_option(net::ip::tcp::no_delay(true));
    http::request<http::empty_body> request(http::verb::get, "/vaults/" + protocol::percentEncodeSegment(vaultId),
                                            11);
    request.set(http::field::host, hostHeader(m_wire.endpoint));
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::connection, "Upgrade");
    request.set(http::field::sec_websocket_key, protocol::base64Encode(protocol::randomBytes(16)));
    request.set(http::field::sec_websocket_version, "13");
    request.set("Authentication", "Bearer " + token);
    request.set("X-Device-Id-Hash", m_wire.deviceHash);
    co_await http::async_write(m_socket, request, net::use_awaitable);
    // Whatever follows the answer's head in the buffer is already the first frame.
    http::response_parser<http::empty_body> answer;
    co_await http::async_read_header(m_socket, m_buffer, answer, net::use_awaitable);
    if (answer.get().result() != http::status::switching_protocols)
        throw std::runtime_error("upgrade answered " + std::to_string(answer.get().result_int()));
    // Control frames may come before the first message: they are consumed and the loop goes on,
    // reading from the socket only when no whole frame is buffered.
    while (m_frames.empty()) {
        if (takeFrame(Clock::now()) == Read::Incomplete)
            co_await readMore();
    }
}

net::awaitable<void> LiveSession::readMore() {
    // Pongs collect while buffered frames are taken and go out together here, before the wait for
    // more bytes. The text is cleared only after the write, which reads from its memory.
    if (!m_pong.empty()) {
        co_await net::async_write(m_socket, net::buffer(m_pong), net::use_awaitable);
        m_pong.clear();
    }
    const std::size_t got = co_await m_socket.async_read_some(m_buffer.prepare(64 * 1024), net::use_awaitable);
    m_buffer.commit(got);
}

// Incomplete leaves the buffer and all state untouched, so the same frame is parsed again from its
// first byte once more has arrived.
LiveSession::Read LiveSession::takeFrame(Clock::time_point received) {
    const auto* bytes = static_cast<const std::uint8_t*>(m_buffer.data().data());
    const std::size_t have = m_buffer.size();
    if (have < 2)
        return Read::Incomplete;
    const bool fin = (bytes[0] & 0x80) != 0;
    const unsigned opcode = bytes[0] & 0x0f;
    if ((bytes[0] & 0x70) != 0 || (bytes[1] & 0x80) != 0)
        throw std::runtime_error("frame with reserved bits or a mask from the service");
    std::size_t header = 2;
    std::uint64_t length = bytes[1] & 0x7f;
    // 126 and 127 announce a length in the next 2 or 8 bytes, high byte first. For example 126,
    // 0x01, 0x2C gives 1 * 256 + 44 = 300 and a header of 4 bytes.
    if (length >= 126) {
        const std::size_t lengthBytes = length == 126 ? 2 : 8;
        if (have < 2 + lengthBytes)
            return Read::Incomplete;
        length = 0;
        for (std::size_t i = 0; i < lengthBytes; ++i)
            length = (length << 8) | bytes[2 + i];
        header += lengthBytes;
    }
    // Checked before the sum below, which an 8-byte length near the top of its range would
    // overflow.
    if (length > answerLimit)
        throw std::runtime_error("frame beyond the answer limit");
    if (have < header + length)
        return Read::Incomplete;
    const std::string_view payload(reinterpret_cast<const char*>(bytes + header), static_cast<std::size_t>(length));
    Read read = Read::Control;
    switch (opcode) {
    case 0x0: // continuation
    case 0x1: // text
        // Text must start a message and a continuation must go on with one: text while a message
        // is open throws, and so does a continuation while none is.
        if ((opcode == 0x1) == m_inMessage)
            throw std::runtime_error("fragments out of order");
        m_partial.append(payload);
        m_inMessage = !fin;
        if (fin) {
            m_frames.push_back(Frame{received, std::move(m_partial)});
            // A moved-from string has unspecified content, and the next message is appended to
            // this one.
            m_partial.clear();
            read = Read::Message;
        }
        break;
    case 0x9: { // ping: answered with a pong of the same payload, masked as a client must
        if (payload.size() > 125)
            throw std::runtime_error("ping beyond 125 bytes");
        // 0x8a is the final-frame bit with opcode 0xa, a pong. The second byte is the mask bit
        // with the length, so a payload of 5 bytes gives 0x85.
        m_pong.push_back(static_cast<char>(0x8a));
        m_pong.push_back(static_cast<char>(0x80 | payload.size())); // control payloads are < 126
        m_pong.append(4, '\0');                                     // mask key 0: the payload as is
        m_pong.append(payload);
        break;
    }
    case 0xa: // pong
        break;
    case 0x8:
        throw std::runtime_error("closed by the service");
    default:
        throw std::runtime_error("frame of unknown opcode " + std::to_string(opcode));
    }
    // Only now may the bytes go, since `payload` points into the buffer until here.
    m_buffer.consume(header + static_cast<std::size_t>(length));
    return read;
}

net::awaitable<void> LiveSession::readAll(std::function<void()> onFrame) {
    try {
        // One clock reading per socket read: the moment its messages arrived.
        Clock::time_point received = Clock::now();
        while (true) {
            // Empties the buffer before reading again, as one read can bring several frames, which
            // then share one arrival time. Messages that open already stored are not reported to
            // `onFrame`.
            for (Read read; (read = takeFrame(received)) != Read::Incomplete;) {
                if (read == Read::Message)
                    onFrame();
            }
            co_await readMore();
            received = Clock::now();
        }
    } catch (const std::exception&) {
        // The connection ended, was closed by close(), or the service closed the channel.
    }
}

// Makes a pending read fail, which ends readAll through its catch. Errors are ignored because the
// connection may already be gone. An asio socket must not be used from two threads at once, so
// call this where the session runs.
void LiveSession::close() {
    beast::error_code ignored;
    m_socket.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    m_socket.close(ignored);
}

} // namespace tessaly::bench
