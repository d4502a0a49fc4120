#pragma once

#include "service/transport/request_codec.h"
#include "service/transport/transport_context.h"

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tessaly::service {

// One HTTP/1.1 connection: reads requests one after another (keep-alive), hands each to the
// handler on the worker pool, and writes the sealed answer. An upgrade request to
// "vaults/<id>" turns the connection into a live channel.
template <class Stream>
class HttpSession : public Stoppable, public std::enable_shared_from_this<HttpSession<Stream>> {
public:
    // `client` is the client's address key; `slot` its place in the connection budget, held for
    // as long as the connection lasts, live channel included.
    HttpSession(boost::asio::ip::tcp::socket&& socket, std::shared_ptr<TransportContext> context,
                std::string client, SlotLimiter::Slot slot) requires(!isTlsStream<Stream>);
    HttpSession(boost::asio::ip::tcp::socket&& socket, boost::asio::ssl::context& tls,
                std::shared_ptr<TransportContext> context, std::string client,
                SlotLimiter::Slot slot) requires isTlsStream<Stream>;
    ~HttpSession() override;

    // `headerDeadline`: by when the TLS handshake and the first request's header must be done.
    void run(std::chrono::steady_clock::time_point headerDeadline);
    void stop() override;

private:
    using Clock = std::chrono::steady_clock;
    struct Answer {
        int status = 200;
        std::string body;
        bool close = false;
        bool allowHeader = false; // 405 names the methods that are served
    };

    void onHandshake(boost::beast::error_code ec);
    void readRequest();
    void onHeader(boost::beast::error_code ec, std::size_t bytes);
    void readBody();
    void onRead(boost::beast::error_code ec, std::size_t bytes);
    // Answers a request that cannot be read on and ends the connection after the answer.
    void refuseRequest(TransportFailure failure);
    void dispatch(HttpRequest request);
    void upgrade(HttpRequest request);
    // A file of the updates folder, read-only; anything else there is 404.
    void serveUpdateFile(const HttpRequest& request);
    // /healthz: 200 while the store answers, 503 otherwise; plain text, nothing sealed, nothing
    // told but that.
    void answerHealth(const HttpRequest& request);
    // A short plain-text answer outside the sealed interface; 405 names GET and HEAD.
    void answerPlain(boost::beast::http::status status, std::string body, bool head, bool close);
    template <class Response> void writeResponse(std::shared_ptr<Response> response, bool close, int status);
    void startChannel(HttpRequest request, std::string vaultId, std::string tokenHash,
                      std::int64_t sessionExpiresAt, SlotLimiter::Slot channelSlot);
    Answer failureAnswer(TransportFailure failure, bool close, int status = 0) const;
    void respond(Answer answer);
    void onWrite(bool close, int status, boost::beast::error_code ec, std::size_t bytes);
    void logRequest(int status);
    void shutdown(bool drain);
    void drain();
    void closeSocket();

    Stream m_stream;
    // Kept apart from the stream, which moves to a live channel on upgrade.
    boost::asio::any_io_executor m_executor;
    std::shared_ptr<TransportContext> m_context;
    std::string m_clientAddress;
    std::optional<SlotLimiter::Slot> m_slot; // handed on to the live channel on upgrade
    std::uint64_t m_registryId = 0;
    std::size_t m_requests = 0; // requests whose header has arrived
    boost::beast::flat_buffer m_buffer;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> m_parser;
    std::shared_ptr<void> m_response; // kept alive until its write completes
    // For the access log: the current request's method and path, and when it arrived.
    std::string m_logMethod;
    std::string m_logPath;
    std::string m_locale; // the current request's X-User-Locale, for refusal texts
    Clock::time_point m_started;
    bool m_handedOver = false; // the stream now belongs to a live channel
    bool m_stopping = false;
    bool m_busy = false; // between a complete request and the end of its answer's write
    std::unique_ptr<std::array<char, 16 * 1024>> m_scratch; // only while draining
    std::size_t m_drained = 0;
};

extern template class HttpSession<PlainStream>;
extern template class HttpSession<TlsStream>;

} // namespace tessaly::service
