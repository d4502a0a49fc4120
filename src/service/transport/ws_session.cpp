#include "service/transport/ws_session.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cassert>

namespace tessaly::service {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;

namespace {

constexpr std::chrono::seconds closeGrace{5};

template <class Stream> typename ChannelLayerOf<Stream>::type channelLayer(Stream&& stream) {
    if constexpr (std::is_same_v<Stream, PlainStream>)
        return stream.release_socket();
    else
        return std::move(stream);
}

const std::shared_ptr<const std::string>& idlePing() {
    static const auto frame = std::make_shared<const std::string>(ws::serverFrame(ws::Opcode::Ping, {}));
    return frame;
}

} // namespace

template <class Stream>
WsSession<Stream>::WsSession(Stream&& stream, std::shared_ptr<TransportContext> context, std::string vaultId,
                             std::string tokenHash, std::int64_t sessionExpiresAt,
                             SlotLimiter::Slot connectionSlot, SlotLimiter::Slot channelSlot)
    : m_ws(channelLayer(std::move(stream))), m_context(std::move(context)), m_vaultId(std::move(vaultId)),
      m_tokenHash(std::move(tokenHash)), m_sessionExpiresAt(sessionExpiresAt),
      m_reader(m_context->limits.channelMessageLimit), m_closeTimer(m_ws.get_executor()),
      m_idleTimer(m_ws.get_executor()), m_connectionSlot(std::move(connectionSlot)),
      m_channelSlot(std::move(channelSlot)) {
    if (const auto lane = m_context->hub.takeLane()) {
        m_executor = lane->executor;
        m_lane = lane->index;
        m_onLane = true;
    } else {
        m_executor = m_ws.get_executor();
    }
    m_gather.reserve(maxGather);
}

template <class Stream> WsSession<Stream>::~WsSession() {
    dropQueue();
    m_context->hub.detach(m_vaultId, this);
    if (m_registryId != 0)
        m_context->registry.remove(m_registryId);
}

// Every completion of the channel runs on its executor, whatever executor the socket has.
template <class Stream> template <class Handler> auto WsSession<Stream>::onExecutor(Handler&& handler) {
    return net::bind_executor(m_executor, std::forward<Handler>(handler));
}

template <class Stream> void WsSession<Stream>::run(HttpRequest request) {
    m_registryId = m_context->registry.add(this->weak_from_this());
    // The HTTP session's read deadline must not apply here: the channel keeps its own.
    if constexpr (!std::is_same_v<Stream, PlainStream>)
        beast::get_lowest_layer(m_ws).expires_never();
    // The library only answers the upgrade: no idle timer or pings of its own once it is open,
    // since it never writes on the connection after that.
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = m_context->limits.readTimeout;
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    m_ws.set_option(timeout);
    m_ws.async_accept(request, onExecutor(beast::bind_front_handler(&WsSession::onAccept, this->shared_from_this())));
}

template <class Stream> void WsSession<Stream>::onAccept(beast::error_code ec) {
    if (ec) {
        ended();
        return;
    }
    m_accepted = true;
    if constexpr (std::is_same_v<Stream, PlainStream>) {
        // Writes are tried at once and only wait for the socket when it is full.
        beast::error_code ignored;
        layer().non_blocking(true, ignored);
    }
    readNext();
    armIdleTimer();
    if (m_closing) {
        beginClose(m_closeCode);
        return;
    }
    // The sync data comes from the store: fetch it off the I/O threads.
    net::post(m_context->workers, [self = this->shared_from_this()] { self->attach(); });
}

template <class Stream> void WsSession<Stream>::attach() {
    bool attached = false;
    try {
        attached = m_context->hub.attach(m_vaultId, m_tokenHash, m_sessionExpiresAt, this->shared_from_this(),
                                         m_lane, [this] { return m_context->handler.syncState(m_vaultId); });
    } catch (const std::exception&) {
        attached = false;
    }
    if (!attached)
        close();
}

template <class Stream> void WsSession<Stream>::readNext() {
    layer().async_read_some(net::buffer(m_readBuffer),
                            onExecutor(beast::bind_front_handler(&WsSession::onRead, this->shared_from_this())));
}

template <class Stream> void WsSession<Stream>::onRead(beast::error_code ec, std::size_t bytes) {
    if (ec || m_ended) {
        ended();
        return;
    }
    m_heard = true;
    if (m_finishing) {
        drain();
        return;
    }
    m_events.clear();
    m_reader.read(std::string_view(m_readBuffer.data(), bytes), m_events);
    for (auto& event : m_events) {
        switch (event.kind) {
        case ws::ClientFrameReader::Event::Kind::Ping:
            // Answered in turn with the frames already queued, so no two frames interleave.
            enqueue(std::make_shared<const std::string>(ws::serverFrame(ws::Opcode::Pong, event.payload)));
            break;
        case ws::ClientFrameReader::Event::Kind::Close:
            if (m_closeSent)
                finish(); // the answer to our close
            else
                beginClose(event.code); // the client's own close, answered with its code
            break;
        case ws::ClientFrameReader::Event::Kind::Failed:
            beginClose(event.code);
            break;
        }
    }
    // Once the client has closed or broken the protocol nothing more of it is read; the
    // connection ends when the close frame is out.
    if (!m_reader.done())
        readNext();
}

template <class Stream> void WsSession<Stream>::armIdleTimer() {
    const auto idle = m_context->limits.channelIdleTimeout;
    if (idle.count() <= 0)
        return;
    m_idleTimer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(idle) / 2);
    m_idleTimer.async_wait(onExecutor([self = this->shared_from_this()](beast::error_code ec) {
        if (!ec)
            self->onIdleTick();
    }));
}

template <class Stream> void WsSession<Stream>::onIdleTick() {
    if (m_ended || m_closing)
        return; // the close timer bounds a closing channel
    if (m_heard) {
        m_heard = false;
        m_pinged = false;
    } else if (!m_pinged) {
        m_pinged = true;
        if (!enqueue(idlePing()))
            return;
    } else {
        ended(); // nothing from the client for the whole idle time, not even a pong
        return;
    }
    armIdleTimer();
}

template <class Stream> void WsSession<Stream>::deliver(std::shared_ptr<const std::string> frame) {
    net::post(m_executor, [self = this->shared_from_this(), frame = std::move(frame)]() mutable {
        self->enqueue(std::move(frame));
    });
}

// The hub calls this on the channel's own lane, which is the executor all of its work runs on.
template <class Stream>
void WsSession<Stream>::deliverOnLane(const std::shared_ptr<const std::string>& frame) {
    if (!m_onLane) {
        deliver(frame);
        return;
    }
    assert(!m_executor.target<net::strand<net::io_context::executor_type>>() ||
           m_executor.target<net::strand<net::io_context::executor_type>>()->running_in_this_thread());
    if constexpr (std::is_same_v<Stream, PlainStream>) {
        // A channel with nothing waiting whose socket has room: the frame goes out here and is
        // never queued, so it costs no budget and no hold on the shared frame.
        if (m_queue.empty() && !m_writing && m_accepted && !m_closing && !m_ended) {
            beast::error_code ec;
            const std::size_t written = layer().write_some(net::buffer(*frame), ec);
            if (!ec && written == frame->size())
                return;
            if (ec && ec != net::error::would_block && ec != net::error::try_again) {
                ended();
                return;
            }
            if (!ec && written > 0) {
                // Partly out: the rest must follow before anything else, whatever the budgets.
                push(frame);
                m_frontWritten = written;
                flush();
                return;
            }
        }
    }
    enqueue(frame);
}

template <class Stream> void WsSession<Stream>::close() {
    net::post(m_executor, [self = this->shared_from_this()] { self->beginClose(ws::close_code::normal); });
}

template <class Stream> void WsSession<Stream>::stop() {
    net::post(m_executor, [self = this->shared_from_this()] { self->beginClose(ws::close_code::goingAway); });
}

template <class Stream> bool WsSession<Stream>::enqueue(std::shared_ptr<const std::string> frame) {
    if (m_closing || m_ended)
        return false;
    const std::size_t size = frame->size();
    const TransportLimits& limits = m_context->limits;
    // The first frame always goes, however large: a "sync" must reach a client that reads.
    if (!m_queue.empty() && m_queuedBytes + size > limits.channelQueueBytes) {
        beginClose(ws::close_code::tryAgainLater);
        return false;
    }
    auto& total = m_context->queuedChannelBytes;
    const std::size_t queued = total.fetch_add(size) + size;
    if (queued > limits.channelsQueueBytes) {
        total.fetch_sub(size);
        beginClose(ws::close_code::tryAgainLater);
        return false;
    }
    m_queuedBytes += size;
    m_queue.push_back(std::move(frame));
    if (m_accepted)
        flush();
    return true;
}

// Outside the budgets: the close frame, and the rest of a frame partly written.
template <class Stream> void WsSession<Stream>::push(std::shared_ptr<const std::string> frame) {
    const std::size_t size = frame->size();
    m_context->queuedChannelBytes.fetch_add(size);
    m_queuedBytes += size;
    m_queue.push_back(std::move(frame));
}

template <class Stream> void WsSession<Stream>::flush() {
    while (!m_writing && !m_ended && !m_queue.empty()) {
        m_gather.clear();
        std::size_t offset = m_frontWritten;
        for (const auto& frame : m_queue) {
            if (m_gather.size() == maxGather)
                break;
            m_gather.emplace_back(frame->data() + offset, frame->size() - offset);
            offset = 0;
        }
        if constexpr (std::is_same_v<Stream, PlainStream>) {
            // Most writes fit in the socket's buffer: they end here, with no wait and no
            // completion to run later.
            beast::error_code ec;
            const std::size_t written = layer().write_some(m_gather, ec);
            if (!ec) {
                consume(written);
                continue;
            }
            if (ec != net::error::would_block && ec != net::error::try_again) {
                ended();
                return;
            }
        }
        startWrite();
        return;
    }
    if (m_writing || m_ended || !m_closeQueued || !m_queue.empty())
        return;
    m_closeSent = true;
    if (m_reader.done())
        finish(); // the client has closed or broken the protocol: nothing more to wait for
}

template <class Stream> void WsSession<Stream>::startWrite() {
    m_writing = true;
    m_inFlight = m_gather.size();
    layer().async_write_some(m_gather,
                             onExecutor(beast::bind_front_handler(&WsSession::onWrite, this->shared_from_this())));
}

template <class Stream> void WsSession<Stream>::onWrite(beast::error_code ec, std::size_t bytes) {
    m_writing = false;
    m_inFlight = 0;
    if (ec || m_ended) {
        ended();
        return;
    }
    consume(bytes);
    flush();
}

template <class Stream> void WsSession<Stream>::consume(std::size_t bytes) {
    while (bytes > 0 && !m_queue.empty()) {
        const std::size_t size = m_queue.front()->size();
        const std::size_t left = size - m_frontWritten;
        if (bytes < left) {
            m_frontWritten += bytes;
            return;
        }
        bytes -= left;
        m_frontWritten = 0;
        m_queuedBytes -= size;
        m_context->queuedChannelBytes.fetch_sub(size);
        m_queue.pop_front();
    }
}

template <class Stream> void WsSession<Stream>::dropQueue() {
    // Frames a write in flight reads from stay until it ends, and so does a frame partly out:
    // nothing may be written in the middle of it.
    const std::size_t keep = m_writing ? m_inFlight : m_frontWritten > 0 ? 1 : 0;
    while (m_queue.size() > keep) {
        const std::size_t size = m_queue.back()->size();
        m_queuedBytes -= size;
        m_context->queuedChannelBytes.fetch_sub(size);
        m_queue.pop_back();
    }
}

template <class Stream> void WsSession<Stream>::beginClose(std::uint16_t code) {
    if (m_ended || m_closeQueued)
        return;
    if (!m_closing) {
        m_closing = true;
        m_closeCode = code;
        m_context->hub.detach(m_vaultId, this);
    }
    if (!m_accepted) {
        // Closing before the handshake finished: onAccept comes back here.
        return;
    }
    dropQueue();
    m_closeQueued = true;
    push(std::make_shared<const std::string>(ws::closeFrame(m_closeCode)));
    // A client that has stopped reading never lets the writes end, and one that does not answer
    // the close keeps the connection: either way it goes after a while.
    m_idleTimer.cancel();
    m_closeTimer.expires_after(closeGrace);
    m_closeTimer.async_wait(onExecutor([self = this->shared_from_this()](beast::error_code ec) {
        if (!ec)
            self->ended();
    }));
    flush();
}

template <class Stream> void WsSession<Stream>::finish() {
    if (m_finishing || m_ended)
        return;
    m_finishing = true;
    if constexpr (std::is_same_v<Stream, PlainStream>) {
        // Say we are done and read until the client closes too, so that nothing it still sends
        // turns our close into a reset that could cost it our close frame.
        beast::error_code ignored;
        layer().shutdown(net::socket_base::shutdown_send, ignored);
        drain();
    } else {
        layer().async_shutdown(onExecutor([self = this->shared_from_this()](beast::error_code) { self->ended(); }));
    }
}

template <class Stream> void WsSession<Stream>::drain() {
    if constexpr (std::is_same_v<Stream, PlainStream>)
        readNext();
}

template <class Stream> void WsSession<Stream>::closeConnection() {
    beast::error_code ignored;
    if constexpr (std::is_same_v<Stream, PlainStream>)
        layer().close(ignored);
    else
        beast::get_lowest_layer(m_ws).socket().close(ignored);
}

template <class Stream> void WsSession<Stream>::ended() {
    if (m_ended)
        return;
    m_ended = true;
    m_closeTimer.cancel();
    m_idleTimer.cancel();
    dropQueue();
    m_context->hub.detach(m_vaultId, this);
    closeConnection();
}

template class WsSession<PlainStream>;
template class WsSession<TlsStream>;

} // namespace tessaly::service
