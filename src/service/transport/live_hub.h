#pragma once

#include "service/transport/api_types.h"

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <protocol/envelope.h>
#include <string>
#include <vector>

namespace tessaly::service {

// One open live channel as the hub sees it. A frame is a whole WebSocket text frame, built once
// and shared by every channel it goes to. Both calls come from any thread and must only queue
// work for the channel's own executor: they run under the hub's locks.
class LiveSink {
public:
    virtual ~LiveSink() = default;
    virtual void deliver(std::shared_ptr<const std::string> frame) = 0;
    virtual void close() = 0;
    // Called on the lane the channel was attached with, under none of the hub's locks. A channel
    // that runs on its lane's executor takes the frame on right here.
    virtual void deliverOnLane(const std::shared_ptr<const std::string>& frame) { deliver(frame); }
};

// Fans sealed events out to the open channels of each vault. Every event is sealed once;
// delivery to a vault's channels happens under that vault's lock, so all of them see the
// events in one order, and a channel sees its "sync" before any event. Numbered events go out
// in their numbers' order, each once: one that arrives twice is dropped, and one that arrives
// ahead of those before it has them read from the source first (several instances share the
// store, and each hears of the others' changes in its own time). A channel is told no event
// that its "sync" already held.
// With lanes (one per I/O thread), each channel belongs to one of them, and an event is handed
// to each lane as one task holding its channels: the publisher's thread queues a task per lane,
// not per channel, and the lanes write to their channels side by side. A lane runs its tasks in
// the order they were queued, which is the vault's order, so each channel keeps it.
class LiveHub : public LivePublisher {
public:
    explicit LiveHub(protocol::Bytes transportKey);

    // Where stored events and fresh syncs come from when channels are behind; set before
    // serving. Without one, a channel behind is given nothing it missed.
    void setSource(ApiHandler* source);
    // Executors that run their tasks one at a time in order (strands), set before serving and
    // cleared once nothing publishes any more. Without any, each channel is handed its frames
    // from the publisher's thread.
    void setLanes(std::vector<boost::asio::any_io_executor> lanes);

    struct Lane {
        std::size_t index;
        boost::asio::any_io_executor executor;
    };
    // The lane for a new channel, taken in turn; none without lanes. A channel that runs all its
    // work on its lane's executor is handed its frames there with no further hop.
    std::optional<Lane> takeLane();

    void publish(const LiveEvent& event) override;
    void closeVault(const std::string& vaultId) override;
    void closeSession(const std::string& tokenHash) override;
    void catchUp(const std::string& vaultId, std::uint64_t seq) override;
    void resyncAll() override;

    // Registers a channel. Under the vault's lock it asks `syncData` for the vault's state,
    // delivers it as the "sync" event and only then adds the channel, so no event is lost
    // between the state and the registration. Returns false, registering nothing, when
    // `syncData` gives nothing or the hub is closed. `syncData` must not publish.
    // `expiresAt` is the session's expiry (ms since the epoch, 0: none): an event made after it
    // closes the channel instead of reaching it. `lane` is the one takeLane() gave the channel
    // (any number without lanes).
    bool attach(const std::string& vaultId, const std::string& tokenHash, std::int64_t expiresAt,
                const std::shared_ptr<LiveSink>& sink, std::size_t lane,
                const std::function<std::optional<VaultSync>()>& syncData);
    // Forgets a channel; safe for one that was never attached or is already gone.
    void detach(const std::string& vaultId, const LiveSink* sink);

    // Closes every channel and refuses new ones: the service is stopping.
    void closeAll();

    std::size_t channelCount(const std::string& vaultId) const;

    // The text of an event's message: {"encrypted": envelope of {"event": name, "data": data}}.
    std::string eventFrame(const std::string& event, const Json& data) const;
    // The same as the whole WebSocket frame every channel is sent.
    std::shared_ptr<const std::string> wireFrame(const std::string& event, const Json& data) const;

private:
    struct Channel {
        const LiveSink* key;
        std::weak_ptr<LiveSink> sink;
        std::string tokenHash;
        std::int64_t expiresAt = 0;
        std::uint64_t syncSeq = 0; // the last event number its "sync" held
        std::size_t lane = 0;
    };
    struct Recipient {
        std::size_t lane;
        std::shared_ptr<LiveSink> sink;
    };
    struct VaultChannels {
        std::mutex mutex;
        std::vector<Channel> channels;
        bool retired = false;      // removed from the map; attaches go to a fresh entry
        std::uint64_t lastSeq = 0; // the last event number its channels have been told
    };
    // Sinks to close once the vault's lock is let go.
    using Closing = std::vector<std::shared_ptr<LiveSink>>;

    // Hands one frame to its recipients: a task per lane, or straight to each without lanes.
    // Called under the vault's lock, so that the lanes get the vault's frames in its order.
    void handOut(const std::shared_ptr<const std::string>& frame, std::vector<Recipient>& recipients) const;

    std::shared_ptr<VaultChannels> find(const std::string& vaultId) const;
    std::vector<std::pair<std::string, std::shared_ptr<VaultChannels>>> allVaults() const;
    // The following need `vault.mutex`.
    void sendLocked(VaultChannels& vault, const LiveEvent& event, Closing& closing);
    // Tells the channels the stored events after their last, at least up to `seq`: from the
    // source, or with a fresh "sync" when the events cannot all be read. False when the
    // channels had to be closed instead (the vault is gone, or the source does not answer).
    bool catchUpLocked(const std::string& vaultId, VaultChannels& vault, std::uint64_t seq, Closing& closing);
    bool resyncLocked(const std::string& vaultId, VaultChannels& vault, Closing& closing);
    static void closeAllLocked(VaultChannels& vault, Closing& closing);
    void closeChannels(const std::shared_ptr<VaultChannels>& vault);
    // Drops an emptied vault entry from the map; the caller holds `vault->mutex`.
    void retireIfEmpty(const std::string& vaultId, const std::shared_ptr<VaultChannels>& vault);

    const protocol::Bytes m_key;
    std::atomic<ApiHandler*> m_source{nullptr};
    std::vector<boost::asio::any_io_executor> m_lanes;
    std::atomic<std::size_t> m_nextLane{0};
    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<VaultChannels>> m_vaults;
    bool m_closed = false;
};

} // namespace tessaly::service
