#include "service/transport/ws_session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/websocket/ssl.hpp>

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

} // namespace

template <class Stream>
WsSession<Stream>::WsSession(Stream&& stream, std::shared_ptr<TransportContext> context, std::string vaultId,
                             std::string tokenHash, std::int64_t sessionExpiresAt,
                             SlotLimiter::Slot connectionSlot, SlotLimiter::Slot channelSlot)
    : m_ws(channelLayer(std::move(stream))), m_context(std::move(context)), m_vaultId(std::move(vaultId)),
      m_tokenHash(std::move(tokenHash)), m_sessionExpiresAt(sessionExpiresAt),
      m_closeTimer(m_ws.get_executor()), m_connectionSlot(std::move(connectionSlot)),
      m_channelSlot(std::move(channelSlot)) {}

template <class Stream> WsSession<Stream>::~WsSession() {
    dropQueue();
    m_context->hub.detach(m_vaultId, this);
    if (m_registryId != 0)
        m_context->registry.remove(m_registryId);
}

template <class Stream> void WsSession<Stream>::run(HttpRequest request) {
    m_registryId = m_context->registry.add(this->weak_from_this());
    // The HTTP session's read deadline must not apply here: the websocket keeps its own.
    if constexpr (!std::is_same_v<Stream, PlainStream>)
        beast::get_lowest_layer(m_ws).expires_never();
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = m_context->limits.readTimeout;
    timeout.idle_timeout = m_context->limits.channelIdleTimeout;
    timeout.keep_alive_pings = true; // a half-open peer is noticed and dropped
    m_ws.set_option(timeout);
    m_ws.read_message_max(m_context->limits.channelMessageLimit);
    m_ws.async_accept(request, beast::bind_front_handler(&WsSession::onAccept, this->shared_from_this()));
}

template <class Stream> void WsSession<Stream>::onAccept(beast::error_code ec) {
    if (ec) {
        ended();
        return;
    }
    m_accepted = true;
    readNext();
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
                                         [this] { return m_context->handler.syncState(m_vaultId); });
    } catch (const std::exception&) {
        attached = false;
    }
    if (!attached)
        close();
}

template <class Stream> void WsSession<Stream>::readNext() {
    m_ws.async_read(m_readBuffer, beast::bind_front_handler(&WsSession::onRead, this->shared_from_this()));
}

template <class Stream> void WsSession<Stream>::onRead(beast::error_code ec, std::size_t) {
    if (ec) {
        ended();
        return;
    }
    // The channel only sends; whatever a client says is dropped.
    m_readBuffer.consume(m_readBuffer.size());
    readNext();
}

template <class Stream> void WsSession<Stream>::deliver(std::shared_ptr<const std::string> frame) {
    net::post(m_ws.get_executor(), [self = this->shared_from_this(), frame = std::move(frame)]() mutable {
        self->enqueue(std::move(frame));
    });
}

// A lane runs on an I/O thread: where the channel's strand is free, the frame is queued and its
// write started right here, with no task of its own.
template <class Stream> void WsSession<Stream>::deliverOnLane(std::shared_ptr<const std::string> frame) {
    net::dispatch(m_ws.get_executor(), [self = this->shared_from_this(), frame = std::move(frame)]() mutable {
        self->enqueue(std::move(frame));
    });
}

template <class Stream> void WsSession<Stream>::close() {
    net::post(m_ws.get_executor(),
              [self = this->shared_from_this()] { self->beginClose(websocket::close_code::normal); });
}

template <class Stream> void WsSession<Stream>::stop() {
    net::post(m_ws.get_executor(),
              [self = this->shared_from_this()] { self->beginClose(websocket::close_code::going_away); });
}

template <class Stream> void WsSession<Stream>::enqueue(std::shared_ptr<const std::string> frame) {
    if (m_closing || m_ended)
        return;
    const std::size_t size = frame->size();
    const TransportLimits& limits = m_context->limits;
    // The first frame always goes, however large: a "sync" must reach a client that reads.
    if (!m_queue.empty() && m_queuedBytes + size > limits.channelQueueBytes) {
        beginClose(websocket::close_code::try_again_later);
        return;
    }
    auto& total = m_context->queuedChannelBytes;
    const std::size_t queued = total.fetch_add(size) + size;
    if (queued > limits.channelsQueueBytes) {
        total.fetch_sub(size);
        beginClose(websocket::close_code::try_again_later);
        return;
    }
    m_queuedBytes += size;
    m_queue.push_back(std::move(frame));
    if (!m_writing && m_accepted)
        writeNext();
}

template <class Stream> void WsSession<Stream>::dropQueue() {
    // A frame being written stays until its write ends: the write reads from it.
    const std::size_t keep = m_writing && !m_queue.empty() ? 1 : 0;
    while (m_queue.size() > keep) {
        const std::size_t size = m_queue.back()->size();
        m_queuedBytes -= size;
        m_context->queuedChannelBytes.fetch_sub(size);
        m_queue.pop_back();
    }
}

template <class Stream> void WsSession<Stream>::writeNext() {
    m_writing = true;
    m_ws.text(true);
    m_ws.async_write(net::buffer(*m_queue.front()),
                     beast::bind_front_handler(&WsSession::onWrite, this->shared_from_this()));
}

template <class Stream> void WsSession<Stream>::onWrite(beast::error_code ec, std::size_t) {
    m_writing = false;
    if (ec) {
        dropQueue();
        return; // the read side sees the broken connection and ends the session
    }
    if (!m_queue.empty()) {
        const std::size_t size = m_queue.front()->size();
        m_queuedBytes -= size;
        m_context->queuedChannelBytes.fetch_sub(size);
        m_queue.pop_front();
    }
    if (m_closing) {
        beginClose(m_closeCode);
        return;
    }
    if (!m_queue.empty())
        writeNext();
}

template <class Stream> void WsSession<Stream>::beginClose(websocket::close_code code) {
    if (m_ended || m_closeSent)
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
    if (m_writing) {
        // onWrite comes back here: one write at a time, and a close frame is a write. A client
        // that has stopped reading never lets that write end: its connection goes instead.
        m_closeTimer.expires_after(closeGrace);
        m_closeTimer.async_wait([self = this->shared_from_this()](beast::error_code ec) {
            if (!ec && !self->m_closeSent && !self->m_ended)
                self->closeConnection();
        });
        return;
    }
    m_closeTimer.cancel();
    m_closeSent = true;
    m_ws.async_close(websocket::close_reason(m_closeCode),
                     [self = this->shared_from_this()](beast::error_code) {
                         // The pending read completes with the end of the connection.
                     });
}

template <class Stream> void WsSession<Stream>::closeConnection() {
    beast::error_code ignored;
    if constexpr (std::is_same_v<Stream, PlainStream>)
        beast::get_lowest_layer(m_ws).close(ignored);
    else
        beast::get_lowest_layer(m_ws).socket().close(ignored);
}

template <class Stream> void WsSession<Stream>::ended() {
    if (m_ended)
        return;
    m_ended = true;
    dropQueue();
    m_context->hub.detach(m_vaultId, this);
}

template class WsSession<PlainStream>;
template class WsSession<TlsStream>;

} // namespace tessaly::service
