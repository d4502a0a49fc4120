/*
 * Serves one accepted connection from its first byte to its close, one request at a time. A
 * request passes from header to body to dispatch, which picks the health check, an update file, a
 * live channel or the sealed API; writeResponse sends the answer, and onWrite reads the next
 * request or closes. Slow handler calls run on worker pools and post their result back to the
 * connection's executor, where the stream and flags are touched. Pending callbacks hold a shared
 * pointer that keeps the session alive. m_busy marks a request awaiting its answer, m_handedOver a
 * stream given to a WsSession.
 */
#include "service/transport/http_session.h"

#include "service/transport/update_files.h"
#include "service/transport/ws_session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cstdio>

namespace tessaly::service {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

namespace {

constexpr std::chrono::seconds drainTimeout{5};
constexpr std::size_t drainLimit = 4 * 1024 * 1024;
constexpr std::size_t bufferKeptIdle = 16 * 1024;

std::string_view view(beast::string_view s) {
    return {s.data(), s.size()};
}

template <class Fields> std::string localeOf(const http::header<true, Fields>& header) {
    const auto it = header.find("X-User-Locale");
    return it == header.end() ? std::string() : std::string(view(it->value()));
}

// Any value of http::error would do to get the category. partial_message belongs to it too but
// means the client went away in the middle of a request, so it is left out and gets no answer.
bool isParseError(const beast::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::partial_message;
}

// The stream over an accepted socket. Clang 14 instantiates both constructors below for both kinds
// of stream, their constraints notwithstanding, so each must compile for either kind.
template <class Stream> Stream openStream(net::ip::tcp::socket&& socket, net::ssl::context* tls) {
    // `tls` is dereferenced in the TLS branch alone, which is why the plain constructor can pass
    // nullptr.
    if constexpr (isTlsStream<Stream>)
        return Stream(std::move(socket), *tls);
    else
        return Stream(std::move(socket));
}

} // namespace

// The executor is copied out of the stream because startChannel moves the stream away, while
// stop() may still post to this session afterwards.
template <class Stream>
HttpSession<Stream>::HttpSession(net::ip::tcp::socket&& socket, std::shared_ptr<TransportContext> context,
                                 std::string client, SlotLimiter::Slot slot) requires(!isTlsStream<Stream>)
    : m_stream(openStream<Stream>(std::move(socket), nullptr)), m_executor(m_stream.get_executor()), m_context(std::move(context)),
      m_clientAddress(std::move(client)), m_slot(std::move(slot)) {}

template <class Stream>
HttpSession<Stream>::HttpSession(net::ip::tcp::socket&& socket, net::ssl::context& tls,
                                 std::shared_ptr<TransportContext> context, std::string client,
                                 SlotLimiter::Slot slot) requires isTlsStream<Stream>
    : m_stream(openStream<Stream>(std::move(socket), &tls)),
      m_executor(m_stream.get_executor()),
      m_context(std::move(context)),
      m_clientAddress(std::move(client)),
      m_slot(std::move(slot)) {}

// An id of 0 means run() was never called, so there is nothing to take out of the registry.
template <class Stream> HttpSession<Stream>::~HttpSession() {
    if (m_registryId != 0)
        m_context->registry.remove(m_registryId);
}

// Needs the session to be owned by a shared_ptr already. The registry gets a weak pointer, so
// being listed does not keep a finished connection alive.
template <class Stream> void HttpSession<Stream>::run(std::chrono::steady_clock::time_point headerDeadline) {
    m_registryId = m_context->registry.add(this->weak_from_this());
    net::dispatch(m_executor, [self = this->shared_from_this(), headerDeadline] {
        // One absolute deadline covers the TLS handshake and the first request's header together;
        // a slow handshake leaves less time for the header.
        beast::get_lowest_layer(self->m_stream).expires_at(headerDeadline);
        if constexpr (isTlsStream<Stream>) {
            self->m_stream.async_handshake(net::ssl::stream_base::server,
                                           beast::bind_front_handler(&HttpSession::onHandshake, self));
        } else {
            self->readRequest();
        }
    });
}

// Can be called from another thread, since the flags are read and set in the posted handler. A
// connection that is idle or still receiving a request is not busy yet and is closed at once.
template <class Stream> void HttpSession<Stream>::stop() {
    net::post(m_executor, [self = this->shared_from_this()] {
        self->m_stopping = true;
        // A request in the works still gets its answer; the connection ends after it.
        if (!self->m_handedOver && !self->m_busy)
            self->closeSocket();
    });
}

template <class Stream> void HttpSession<Stream>::onHandshake(beast::error_code ec) {
    if (ec) {
        closeSocket();
        return;
    }
    readRequest();
}

template <class Stream> void HttpSession<Stream>::readRequest() {
    if (m_stopping) {
        closeSocket();
        return;
    }
    // A Beast parser reads a single message, so each request gets a new one. m_buffer is kept,
    // because it may already hold the start of the next request.
    m_parser.emplace();
    m_parser->body_limit(m_context->limits.bodyLimit);
    m_parser->header_limit(m_context->limits.headerLimit);
    // The first request's header is still under the deadline set when the connection came in.
    if (m_requests != 0)
        beast::get_lowest_layer(m_stream).expires_after(m_context->limits.readTimeout);
    http::async_read_header(m_stream, m_buffer, *m_parser,
                            beast::bind_front_handler(&HttpSession::onHeader, this->shared_from_this()));
}

template <class Stream> void HttpSession<Stream>::onHeader(beast::error_code ec, std::size_t bytes) {
    if (!ec) {
        ++m_requests;
        // Checked before the body is read, because these headers decide where the body ends and
        // the next request begins.
        if (!hasStrictFraming(m_parser->get())) {
            refuseRequest(TransportFailure::MalformedRequest);
            return;
        }
        beast::get_lowest_layer(m_stream).expires_after(m_context->limits.readTimeout);
    }
    // A failed read and a request without a body both go straight to onRead, which sorts out the
    // errors for header and body alike.
    if (ec || m_parser->is_done()) {
        onRead(ec, bytes);
        return;
    }
    const auto expect = m_parser->get().find(http::field::expect);
    if (expect == m_parser->get().end() || !beast::iequals(expect->value(), "100-continue")) {
        readBody();
        return;
    }
    // The client waits for this before it sends the body (an oversized one was refused already).
    auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
    // async_write keeps only a reference to the message, so the handler captures `interim` to hold
    // it until the write is done.
    http::async_write(m_stream, *interim,
                      [self = this->shared_from_this(), interim](beast::error_code error, std::size_t) {
                          if (error) {
                              self->closeSocket();
                              return;
                          }
                          self->readBody();
                      });
}

template <class Stream> void HttpSession<Stream>::readBody() {
    http::async_read(m_stream, m_buffer, *m_parser,
                     beast::bind_front_handler(&HttpSession::onRead, this->shared_from_this()));
}

template <class Stream> void HttpSession<Stream>::onRead(beast::error_code ec, std::size_t) {
    // The logged duration starts here, after the request has come in, so a slow upload does not
    // count towards it.
    m_started = Clock::now();
    if (ec == http::error::end_of_stream || m_stopping) {
        closeSocket();
        return;
    }
    // The two limit errors share a category with the parse errors. They have to be tested before
    // isParseError, or an oversized request would be answered as a malformed one.
    if (ec == http::error::body_limit)
        return refuseRequest(TransportFailure::BodyTooLarge);
    if (ec == http::error::header_limit)
        return refuseRequest(TransportFailure::HeadersTooLarge);
    if (isParseError(ec))
        return refuseRequest(TransportFailure::MalformedRequest);
    if (ec) {
        // Timeout, reset, or a request cut short: nobody is left to answer.
        closeSocket();
        return;
    }
    // The request is moved out of the parser and soon on into dispatch, so what the log and the
    // failure texts need is copied first.
    HttpRequest request = m_parser->release();
    m_logMethod = std::string(view(request.method_string()));
    m_logPath = loggablePath(view(request.target()));
    m_locale = localeOf(request);
    // From here stop() leaves the connection open for the answer. Each path out of dispatch has to
    // reach onWrite or startChannel, which clear the flag; otherwise the connection would neither
    // read on nor end.
    m_busy = true;
    dispatch(std::move(request));
}

// Answers a request that was not read to its end. The connection closes afterwards, because the
// next request's start cannot be found in the remaining bytes. The log fields are reset first, or
// they would still show the previous request on this connection.
template <class Stream> void HttpSession<Stream>::refuseRequest(TransportFailure failure) {
    m_started = Clock::now();
    m_busy = true;
    m_logMethod = "-";
    m_logPath = "-";
    m_locale.clear();
    // A header that was too large or malformed leaves no method or target to log, so the dashes
    // stay.
    if (m_parser->is_header_done()) {
        m_logMethod = std::string(view(m_parser->get().method_string()));
        m_logPath = loggablePath(view(m_parser->get().target()));
        m_locale = localeOf(m_parser->get());
    }
    respond(failureAnswer(failure, true));
}

// The order matters: health checks, update files and channel handshakes are not sealed calls and
// must be picked out before decodeRequest. The health check matches the whole target, so
// "/healthz?x=1" is not one.
template <class Stream> void HttpSession<Stream>::dispatch(HttpRequest request) {
    if (request.target() == "/healthz") {
        answerHealth(request);
        return;
    }
    if (!m_context->updatesDir.empty() && isUpdatesTarget(view(request.target()))) {
        serveUpdateFile(request);
        return;
    }
    if (beast::websocket::is_upgrade(request)) {
        upgrade(std::move(request));
        return;
    }
    auto decoded = decodeRequest(request, m_context->key, m_clientAddress, &m_context->replay);
    if (const auto* failure = std::get_if<TransportFailure>(&decoded)) {
        // A refused method may be HEAD, whose answer has no body: end the connection after it.
        const bool badMethod = *failure == TransportFailure::MethodNotAllowed;
        Answer answer = failureAnswer(*failure, !request.keep_alive() || badMethod);
        answer.allowHeader = badMethod;
        respond(std::move(answer));
        return;
    }
    // Handlers hash passwords and touch the store: keep them off the I/O threads.
    auto api = std::get<ApiRequest>(std::move(decoded));
    // Password hashing has its own pool, so a run of sign-ins cannot hold up the other calls. The
    // pool is chosen before `api` is moved into the task.
    auto& pool = m_context->handler.hashesPasswords(api) ? m_context->passwordWorkers : m_context->workers;
    net::post(pool, [self = this->shared_from_this(), api = std::move(api), close = !request.keep_alive()]() {
        Answer answer;
        try {
            const ApiReply reply = self->m_context->handler.handle(api);
            // Sealing happens on the worker as well, which keeps the cost of a large answer off
            // the I/O threads.
            answer = Answer{reply.status, sealedBody(self->m_context->key, reply), close};
        } catch (const std::exception&) {
            // The exception's text may quote request data; the access log shows the 500.
            answer = self->failureAnswer(TransportFailure::Internal, close);
        }
        // Back to the executor, since respond() uses the stream and m_stopping.
        net::post(self->m_executor,
                  [self, answer = std::move(answer)]() mutable { self->respond(std::move(answer)); });
    });
}

// Sends an unsealed text answer. For HEAD it states the length GET would have and sends no body:
// "ok\n" gives a Content-Length of 3 and nothing after the header.
template <class Stream>
void HttpSession<Stream>::answerPlain(http::status status, std::string body, bool head, bool close) {
    const auto headers = [&](auto& response) {
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        response.set(http::field::cache_control, "no-store");
        if (status == http::status::method_not_allowed)
            response.set(http::field::allow, "GET, HEAD");
        response.content_length(body.size());
    };
    if (head) {
        auto response = std::make_shared<http::response<http::empty_body>>(status, 11);
        headers(*response);
        writeResponse(std::move(response), close, static_cast<int>(status));
        return;
    }
    auto response = std::make_shared<http::response<http::string_body>>(status, 11);
    // Has to run before the body is moved, because it takes the length from `body`.
    headers(*response);
    response->body() = std::move(body);
    writeResponse(std::move(response), close, static_cast<int>(status));
}

template <class Stream> void HttpSession<Stream>::answerHealth(const HttpRequest& request) {
    // Both flags are taken by value now: `request` belongs to dispatch and is gone by the time the
    // worker runs.
    const bool head = request.method() == http::verb::head;
    const bool close = !request.keep_alive() || head;
    if (request.method() != http::verb::get && !head) {
        answerPlain(http::status::method_not_allowed, "only GET and HEAD\n", false, true);
        return;
    }
    // The store is asked off the I/O threads, like every other call that touches it.
    net::post(m_context->workers, [self = this->shared_from_this(), head, close] {
        bool healthy = false;
        // A store that throws counts as unhealthy and gives a 503, the same as one that reports
        // false.
        try {
            healthy = self->m_context->handler.healthy();
        } catch (const std::exception&) {
            healthy = false;
        }
        net::post(self->m_executor, [self, healthy, head, close] {
            self->answerPlain(healthy ? http::status::ok : http::status::service_unavailable,
                              healthy ? "ok\n" : "unavailable\n", head, close);
        });
    });
}

// Sends a file from the updates folder, unsealed. A target that resolves to no file and a file
// that cannot be opened give the same 404.
template <class Stream> void HttpSession<Stream>::serveUpdateFile(const HttpRequest& request) {
    const bool head = request.method() == http::verb::head;
    const bool close = !request.keep_alive() || head;
    auto plain = [&](http::status status) {
        answerPlain(status, status == http::status::not_found ? "not found\n" : "only GET and HEAD\n", false,
                    close);
    };
    if (request.method() != http::verb::get && !head) {
        plain(http::status::method_not_allowed);
        return;
    }
    const auto file = resolveUpdateFile(m_context->updatesDir, view(request.target()));
    http::file_body::value_type body;
    beast::error_code ec;
    if (file)
        body.open(file->string().c_str(), beast::file_mode::scan, ec);
    if (!file || ec) {
        plain(http::status::not_found);
        return;
    }
    // Run before the body is moved into the response, as the length comes from the opened file.
    // HEAD opens the file too, just for that length.
    auto headers = [&](auto& response) {
        const bool json = file->extension() == ".json";
        response.set(http::field::content_type,
                     json ? "application/json; charset=utf-8" : "application/octet-stream");
        response.set(http::field::cache_control, "no-cache");
        response.content_length(body.size());
    };
    if (head) {
        auto response = std::make_shared<http::response<http::empty_body>>(http::status::ok, 11);
        headers(*response);
        writeResponse(std::move(response), close, 200);
        return;
    }
    auto response = std::make_shared<http::response<http::file_body>>(http::status::ok, 11);
    headers(*response);
    response->body() = std::move(body);
    writeResponse(std::move(response), close, 200);
}

// The one way out for final answers, to be called on the executor. `status` is passed along for
// the access log.
template <class Stream>
template <class Response>
void HttpSession<Stream>::writeResponse(std::shared_ptr<Response> response, bool close, int status) {
    close = close || m_stopping;
    response->keep_alive(!close);
    // async_write does not own the message, so the session holds it until onWrite lets go.
    m_response = response;
    // A single deadline for the whole write, however large the body is.
    beast::get_lowest_layer(m_stream).expires_after(m_context->limits.readTimeout);
    http::async_write(
        m_stream, *response,
        beast::bind_front_handler(&HttpSession::onWrite, this->shared_from_this(), close, status));
}

// Accepts /vaults/<id> and no other path, then has the handler check the token and device on a
// worker. The request travels along through both posts because the WebSocket handshake still needs
// it.
template <class Stream> void HttpSession<Stream>::upgrade(HttpRequest request) {
    const auto segments = decodePathSegments(view(request.target()));
    if (!segments || segments->size() != 2 || (*segments)[0] != "vaults" || (*segments)[1].empty()) {
        respond(failureAnswer(TransportFailure::NoChannel, true));
        return;
    }
    std::optional<std::string> token;
    if (const auto it = request.find("Authentication"); it != request.end())
        token = bearerToken(view(it->value()));
    std::string deviceHash;
    if (const auto it = request.find("X-Device-Id-Hash"); it != request.end())
        deviceHash = std::string(view(it->value()));
    std::string vaultId = (*segments)[1];

    net::post(m_context->workers, [self = this->shared_from_this(), request = std::move(request),
                                   vaultId = std::move(vaultId), token = std::move(token),
                                   deviceHash = std::move(deviceHash)]() mutable {
        std::optional<ChannelGrant> grant;
        try {
            grant = self->m_context->handler.authorizeChannel(vaultId, token, deviceHash);
        } catch (const std::exception&) {
            // A check that throws refuses the channel instead of opening it.
            grant.reset();
        }
        net::post(self->m_executor, [self, request = std::move(request), vaultId = std::move(vaultId),
                                     grant = std::move(grant), hadToken = token.has_value()]() mutable {
            if (!grant) {
                // 401 when no bearer token could be read from the request, 403 when there was one
                // but it gave no grant.
                self->respond(
                    self->failureAnswer(TransportFailure::ChannelRefused, true, hadToken ? 403 : 401));
                return;
            }
            // Limits the open channels per session, counted by token hash. The slot moves on into
            // the channel; if startChannel turns back, it is released when its parameter is
            // destroyed.
            auto channelSlot = self->m_context->channelsBySession.take(grant->tokenHash);
            if (!channelSlot) {
                self->respond(self->failureAnswer(TransportFailure::TooManyChannels, true));
                return;
            }
            self->startChannel(std::move(request), std::move(vaultId), std::move(grant->tokenHash),
                               grant->expiresAt, std::move(*channelSlot));
        });
    });
}

// Passes the socket to a WsSession. The check for stopping is the last point at which this session
// can still answer, because the stream is moved away below.
template <class Stream>
void HttpSession<Stream>::startChannel(HttpRequest request, std::string vaultId, std::string tokenHash,
                                       std::int64_t sessionExpiresAt, SlotLimiter::Slot channelSlot) {
    if (m_stopping) {
        respond(failureAnswer(TransportFailure::Stopping, true));
        return;
    }
    // Logged here because onWrite, which logs the other answers, is not reached for a channel.
    logRequest(101);
    // Set before the stream is moved, so that from now on stop() and closeSocket() leave it alone.
    m_handedOver = true;
    m_busy = false;
    std::make_shared<WsSession<Stream>>(std::move(m_stream), m_context, std::move(vaultId),
                                        std::move(tokenHash), sessionExpiresAt, std::move(*m_slot),
                                        std::move(channelSlot))
        ->run(std::move(request));
    // The connection's slot now counts for the channel; clearing the emptied optional leaves this
    // session without one.
    m_slot.reset();
}

// Builds a sealed error message in the client's language when the context supplies texts, else the
// built-in one. A `status` of 0 means the failure's usual status. It may run on a worker: m_locale
// does not change until this answer has been written.
template <class Stream>
typename HttpSession<Stream>::Answer HttpSession<Stream>::failureAnswer(TransportFailure failure, bool close,
                                                                        int status) const {
    Json body = Json::object();
    body["message"] =
        m_context->failureText ? m_context->failureText(m_locale, failure) : failureText(failure);
    return Answer{status != 0 ? status : failureStatus(failure), sealedBody(m_context->key, body), close};
}

template <class Stream> void HttpSession<Stream>::respond(Answer answer) {
    auto response =
        std::make_shared<http::response<http::string_body>>(static_cast<http::status>(answer.status), 11);
    response->set(http::field::content_type, "application/json; charset=utf-8");
    response->set(http::field::cache_control, "no-store");
    if (answer.allowHeader)
        response->set(http::field::allow, "GET, POST, PUT, PATCH, DELETE");
    const bool close = answer.close || m_stopping;
    response->keep_alive(!close);
    response->body() = std::move(answer.body);
    // Sets Content-Length from the body, so it has to follow the line that fills it.
    response->prepare_payload();
    writeResponse(std::move(response), close, answer.status);
}

// Runs after each final answer, including one whose write failed, which is logged too. It frees
// the response and clears m_busy before choosing between the next request, a drained shutdown and
// an immediate close.
template <class Stream>
void HttpSession<Stream>::onWrite(bool close, int status, beast::error_code ec, std::size_t) {
    logRequest(status);
    m_response.reset();
    m_busy = false;
    if (ec || m_stopping) {
        closeSocket();
        return;
    }
    if (close) {
        shutdown(true);
        return;
    }
    // A large body leaves a large buffer behind; an idle connection keeps only a small one.
    if (m_buffer.size() == 0 && m_buffer.capacity() > bufferKeptIdle)
        m_buffer.shrink_to_fit();
    readRequest();
}

template <class Stream> void HttpSession<Stream>::logRequest(int status) {
    if (!m_context->accessLog)
        return;
    // Measured in microseconds so that a tenth of a millisecond survives: 12345 is printed as
    // "12.3ms".
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - m_started).count();
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.1fms", static_cast<double>(micros) / 1000.0);
    m_context->accessLog(m_logMethod + " " + m_logPath + " " + std::to_string(status) + " " + duration);
}

// Ends a connection after its last answer. The half-close applies to plain streams; a TLS stream
// goes straight on to draining. Errors are ignored, as the client may have left already.
template <class Stream> void HttpSession<Stream>::shutdown(bool drainFirst) {
    if constexpr (!isTlsStream<Stream>) {
        // Half-close: the client sees the end of the answer while we keep reading.
        beast::error_code ec;
        beast::get_lowest_layer(m_stream).socket().shutdown(net::ip::tcp::socket::shutdown_send, ec);
    }
    if (!drainFirst) {
        closeSocket();
        return;
    }
    // Closing with unread request bytes (a refused large body) makes the kernel reset the
    // connection, and the client may lose the answer: read and drop what still comes first.
    m_drained = 0;
    m_scratch = std::make_unique<std::array<char, 16 * 1024>>();
    // Set once and not renewed in drain(), so a client that trickles bytes gets 5 seconds in all.
    beast::get_lowest_layer(m_stream).expires_after(drainTimeout);
    drain();
}

// Reads and discards until the client closes, the deadline passes, more than 4 MiB have come or
// stop() is called. Each round starts from the previous one's callback, so the stack does not
// grow.
template <class Stream> void HttpSession<Stream>::drain() {
    m_stream.async_read_some(net::buffer(*m_scratch),
                             [self = this->shared_from_this()](beast::error_code ec, std::size_t bytes) {
                                 self->m_drained += bytes;
                                 if (ec || self->m_drained > drainLimit || self->m_stopping) {
                                     self->closeSocket();
                                     return;
                                 }
                                 self->drain();
                             });
}

// Can be called more than once: closing cancels pending operations, whose handlers may come back
// here with an error. After a handover the stream belongs to the channel, so nothing is done.
template <class Stream> void HttpSession<Stream>::closeSocket() {
    if (m_handedOver)
        return;
    auto& lowest = beast::get_lowest_layer(m_stream);
    beast::error_code ec;
    lowest.socket().shutdown(net::ip::tcp::socket::shutdown_both, ec);
    lowest.close();
}

// The member functions are defined in this source file, so each stream type in use has to be
// instantiated here, or the other sources would not link.
template class HttpSession<PlainStream>;
template class HttpSession<TlsStream>;

} // namespace tessaly::service
