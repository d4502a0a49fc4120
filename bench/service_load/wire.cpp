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
#include <boost/beast/websocket/stream.hpp>
#include <stdexcept>

namespace tessaly::bench {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

// The listing of 100 vaults of 100 entries is a few megabytes; leave ample room.
constexpr std::uint64_t answerLimit = 256ull * 1024 * 1024;

std::string hostHeader(const net::ip::tcp::endpoint& endpoint) {
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

} // namespace

std::string sealedForm(const protocol::Bytes& key, const Json& object) {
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
    if (!outer.is_object() || !outer.contains("encrypted") || !outer["encrypted"].is_object())
        throw protocol::EnvelopeError("answer is not {\"encrypted\": envelope}");
    return protocol::openReceivedForm(key, outer["encrypted"]);
}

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
    if (m_spares.size() < maxSpares)
        m_spares.push_back(std::move(body));
}

HttpClient::HttpClient(const net::any_io_executor& executor, const WireSettings& wire)
    : m_wire(wire), m_stream(executor) {}

void HttpClient::recycle(std::string&& body) {
    if (m_wire.bodies)
        m_wire.bodies->give(std::move(body));
    else
        m_spare = std::move(body);
}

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
    request.prepare_payload();

    try {
        if (!m_connected) {
            m_buffer.clear();
            // Beast reads at most what the buffer holds free, starting from 512 bytes: without
            // room a listing of megabytes arrives in thousands of small reads.
            m_buffer.reserve(64 * 1024);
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
        spare.clear();
        http::response_parser<http::string_body> parser(std::piecewise_construct,
                                                        std::make_tuple(std::move(spare)));
        parser.body_limit(answerLimit);
        co_await http::async_read(m_stream, m_buffer, parser, net::use_awaitable);
        reply.latency = Clock::now() - reply.sent;
        auto response = parser.release();
        reply.status = static_cast<int>(response.result_int());
        reply.body = std::move(response.body());
        if (!response.keep_alive()) {
            beast::error_code ignored;
            m_stream.socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
            m_stream.close();
            m_connected = false;
        }
        co_return reply;
    } catch (...) {
        m_stream.close();
        m_connected = false;
        throw;
    }
}

LiveSession::LiveSession(const net::any_io_executor& executor, const WireSettings& wire)
    : m_wire(wire), m_ws(executor) {}

net::awaitable<void> LiveSession::open(std::string vaultId, std::string token) {
    co_await beast::get_lowest_layer(m_ws).async_connect(m_wire.endpoint, net::use_awaitable);
    beast::get_lowest_layer(m_ws).socket().set_option(net::ip::tcp::no_delay(true));
    beast::get_lowest_layer(m_ws).expires_never();
    m_ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    const std::string deviceHash = m_wire.deviceHash;
    m_ws.set_option(websocket::stream_base::decorator([token, deviceHash](websocket::request_type& request) {
        request.set("Authentication", "Bearer " + token);
        request.set("X-Device-Id-Hash", deviceHash);
    }));
    m_ws.read_message_max(answerLimit);
    co_await m_ws.async_handshake(hostHeader(m_wire.endpoint),
                                  "/vaults/" + protocol::percentEncodeSegment(vaultId), net::use_awaitable);
    co_await m_ws.async_read(m_buffer, net::use_awaitable);
    m_frames.push_back(Frame{Clock::now(), beast::buffers_to_string(m_buffer.data())});
    m_buffer.consume(m_buffer.size());
}

net::awaitable<void> LiveSession::readAll(std::function<void()> onFrame) {
    while (true) {
        beast::error_code ec;
        co_await m_ws.async_read(m_buffer, net::redirect_error(net::use_awaitable, ec));
        if (ec)
            co_return;
        // The moment of arrival is all that is timed; the frame is opened later.
        m_frames.push_back(Frame{Clock::now(), beast::buffers_to_string(m_buffer.data())});
        m_buffer.consume(m_buffer.size());
        onFrame();
    }
}

void LiveSession::close() {
    beast::error_code ignored;
    beast::get_lowest_layer(m_ws).socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(m_ws).close();
}

} // namespace tessaly::bench
