#pragma once

#include "service/transport/request_codec.h"
#include "service/transport/transport_context.h"
#include "service/transport/ws_frames.h"

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace tessaly::service {

// What a live channel runs on once it is open. Without TLS it is the bare socket: the channel
// keeps its own timeouts, so a write goes through no per-operation deadline of the HTTP stream.
template <class Stream> struct ChannelLayerOf {
    using type = Stream;
};
template <> struct ChannelLayerOf<PlainStream> {
    using type = PlainStream::socket_type;
};

// One accepted live channel. The WebSocket library answers the upgrade; from then on the channel
// reads and writes its frames itself on the layer beneath. It only sends: incoming messages are
// read (so pings and closes are seen) and dropped. Outgoing frames wait in a queue and go out
// together in one write; a channel whose queue grows past its byte budget, or past what is left
// of the budget of all channels, is closed with 1013, and its client reconnects to a fresh "sync".
// All its work runs on one executor: its hub lane where there are lanes, so the lane hands it
// frames without a hop.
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
    void deliverOnLane(const std::shared_ptr<const std::string>& frame) override;
    void close() override;
    void stop() override;

private:
    using Layer = typename ChannelLayerOf<Stream>::type;
    // Frames gathered into one write at most; a write past this takes the rest next time.
    static constexpr std::size_t maxGather = 64;

    Layer& layer() { return m_ws.next_layer(); }
    template <class Handler> auto onExecutor(Handler&& handler);

    void onAccept(boost::beast::error_code ec);
    void attach();
    void readNext();
    void onRead(boost::beast::error_code ec, std::size_t bytes);
    void armIdleTimer();
    void onIdleTick();
    // Queues a frame within the budgets; false when it closed the channel instead.
    bool enqueue(std::shared_ptr<const std::string> frame);
    void push(std::shared_ptr<const std::string> frame);
    void flush();
    void startWrite();
    void onWrite(boost::beast::error_code ec, std::size_t bytes);
    // Drops `bytes` written from the front of the queue.
    void consume(std::size_t bytes);
    void beginClose(std::uint16_t code);
    // The close frame is out and the client is done: end the connection in good order.
    void finish();
    void drain();
    void ended();
    void dropQueue();
    void closeConnection();

    boost::beast::websocket::stream<Layer> m_ws; // answers the upgrade, then only holds the layer
    std::shared_ptr<TransportContext> m_context;
    boost::asio::any_io_executor m_executor;
    std::size_t m_lane = 0;
    bool m_onLane = false;
    const std::string m_vaultId;
    const std::string m_tokenHash;
    const std::int64_t m_sessionExpiresAt;
    std::uint64_t m_registryId = 0;
    ws::ClientFrameReader m_reader;
    std::array<char, 4096> m_readBuffer{};
    std::vector<ws::ClientFrameReader::Event> m_events;
    std::deque<std::shared_ptr<const std::string>> m_queue; // frames not yet wholly written
    std::size_t m_frontWritten = 0;                         // bytes of the front one already out
    std::size_t m_queuedBytes = 0;                          // counted in the shared total too
    std::vector<boost::asio::const_buffer> m_gather;        // what the write in flight reads
    std::size_t m_inFlight = 0;                             // frames that write reads from
    // Ends the connection of a channel being closed whose client does not take its last write
    // or does not answer the close.
    boost::asio::steady_timer m_closeTimer;
    // Notices a half-open peer: a ping after half the idle time without a byte from the client,
    // the connection ended after the other half.
    boost::asio::steady_timer m_idleTimer;
    SlotLimiter::Slot m_connectionSlot;
    SlotLimiter::Slot m_channelSlot;
    bool m_accepted = false;
    bool m_writing = false;
    bool m_heard = false;
    bool m_pinged = false;
    bool m_closing = false;
    bool m_closeQueued = false;
    bool m_closeSent = false;
    bool m_finishing = false;
    bool m_ended = false;
    std::uint16_t m_closeCode = ws::close_code::normal;
};

extern template class WsSession<PlainStream>;
extern template class WsSession<TlsStream>;

} // namespace tessaly::service
