#pragma once

#include "service/transport/request_codec.h"
#include "service/transport/transport_context.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace tessaly::service {

// What a live channel's WebSocket runs on. Without TLS it is the bare socket: the channel writes
// an event to every open channel, and keeps its own timeouts, so a write goes through no
// per-operation deadline of the HTTP stream.
template <class Stream> struct ChannelLayerOf {
    using type = Stream;
};
template <> struct ChannelLayerOf<PlainStream> {
    using type = PlainStream::socket_type;
};

// One accepted live channel. It only sends: incoming messages are read (so pings and closes
// are seen) and dropped. Outgoing frames wait in a queue since one write runs at a time; a
// channel whose queue grows past its byte budget, or past what is left of the budget of all
// channels, is closed with 1013, and its client reconnects to a fresh "sync".
template <class Stream>
class WsSession : public LiveSink, public Stoppable, public std::enable_shared_from_this<WsSession<Stream>> {
public:
    WsSession(Stream&& stream, std::shared_ptr<TransportContext> context, std::string vaultId,
              std::string tokenHash, std::int64_t sessionExpiresAt, SlotLimiter::Slot connectionSlot,
              SlotLimiter::Slot channelSlot);
    ~WsSession() override;

    // Answers the upgrade request already read by the HTTP session.
    void run(HttpRequest request);

    void deliver(std::shared_ptr<const std::string> frame) override;
    void deliverOnLane(std::shared_ptr<const std::string> frame) override;
    void close() override;
    void stop() override;

private:
    void onAccept(boost::beast::error_code ec);
    void attach();
    void readNext();
    void onRead(boost::beast::error_code ec, std::size_t bytes);
    void enqueue(std::shared_ptr<const std::string> frame);
    void writeNext();
    void onWrite(boost::beast::error_code ec, std::size_t bytes);
    void beginClose(boost::beast::websocket::close_code code);
    void ended();
    void dropQueue();

    void closeConnection();

    boost::beast::websocket::stream<typename ChannelLayerOf<Stream>::type> m_ws;
    std::shared_ptr<TransportContext> m_context;
    const std::string m_vaultId;
    const std::string m_tokenHash;
    const std::int64_t m_sessionExpiresAt;
    std::uint64_t m_registryId = 0;
    boost::beast::flat_buffer m_readBuffer;
    std::deque<std::shared_ptr<const std::string>> m_queue; // the front one is being written
    std::size_t m_queuedBytes = 0;                          // counted in the shared total too
    // Ends the connection of a channel being closed whose client does not take its last write.
    boost::asio::steady_timer m_closeTimer;
    SlotLimiter::Slot m_connectionSlot;
    SlotLimiter::Slot m_channelSlot;
    bool m_accepted = false;
    bool m_writing = false;
    bool m_closing = false;
    bool m_closeSent = false;
    bool m_ended = false;
    boost::beast::websocket::close_code m_closeCode = boost::beast::websocket::close_code::normal;
};

extern template class WsSession<PlainStream>;
extern template class WsSession<TlsStream>;

} // namespace tessaly::service
