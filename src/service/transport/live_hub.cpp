/*
 * Seals each event once and hands the shared frame to the vault's open channels in the order of
 * the event numbers. An event or catch-up finds the vault's entry under the map lock, lets that
 * go, and works under the entry's own lock: fill the gap, send, then retire the entry if no
 * channel is left. Attaching uses the same vault lock, so a channel's first sync and later events
 * cannot cross. Sinks that have to close are gathered under the lock and closed after it is
 * released. Where both locks are held, the vault's was taken first.
 */
#include "service/transport/live_hub.h"

#include "protocol/json_text.h"
#include "service/transport/ws_frames.h"

#include <algorithm>
#include <boost/asio/post.hpp>

namespace tessaly::service {

LiveHub::LiveHub(protocol::Bytes transportKey) : m_key(std::move(transportKey)) {}

// The event's name is sealed together with its data, so the outer object shows nothing but
// "encrypted".
std::string LiveHub::eventFrame(const std::string& event, const Json& data) const {
    Json message = Json::object();
    message["event"] = event;
    message["data"] = data;
    Json frame = Json::object();
    frame["encrypted"] = protocol::sealReceivedForm(m_key, message);
    return protocol::toJsonText(frame);
}

std::shared_ptr<const std::string> LiveHub::wireFrame(const std::string& event, const Json& data) const {
    return std::make_shared<const std::string>(ws::textFrame(eventFrame(event, data)));
}

// The shared pointer keeps the entry alive even if it leaves the map once this lock is gone. A
// caller may therefore end up locking an entry that is already retired and empty.
std::shared_ptr<LiveHub::VaultChannels> LiveHub::find(const std::string& vaultId) const {
    const std::lock_guard lock(m_mutex);
    const auto it = m_vaults.find(vaultId);
    return it == m_vaults.end() ? nullptr : it->second;
}

void LiveHub::setSource(ApiHandler* source) {
    m_source = source;
}

// The lanes have no lock of their own, and takeLane and handOut read them without one, so they
// must not change while either can run.
void LiveHub::setLanes(std::vector<boost::asio::any_io_executor> lanes) {
    m_lanes = std::move(lanes);
}

std::optional<LiveHub::Lane> LiveHub::takeLane() {
    if (m_lanes.empty())
        return std::nullopt;
    // With 3 lanes, channels get 0, 1, 2, 0 and so on. The counter is atomic, so concurrent
    // callers need no lock.
    const std::size_t index = m_nextLane++ % m_lanes.size();
    return Lane{index, m_lanes[index]};
}

void LiveHub::handOut(const std::shared_ptr<const std::string>& frame, std::vector<Recipient>& recipients) const {
    if (m_lanes.empty()) {
        for (const auto& recipient : recipients)
            recipient.sink->deliver(frame);
        return;
    }
    // Grouping by lane means 100 recipients over 4 lanes cost at most 4 posts. The modulo keeps
    // any lane number within bounds, and the shared pointers moved into the task keep its sinks
    // alive until it has run.
    std::vector<std::vector<std::shared_ptr<LiveSink>>> lanes(m_lanes.size());
    for (auto& recipient : recipients)
        lanes[recipient.lane % lanes.size()].push_back(std::move(recipient.sink));
    for (std::size_t i = 0; i < lanes.size(); ++i) {
        if (lanes[i].empty())
            continue;
        boost::asio::post(m_lanes[i], [frame, sinks = std::move(lanes[i])] {
            for (const auto& sink : sinks)
                sink->deliverOnLane(frame);
        });
    }
}

void LiveHub::publish(const LiveEvent& event) {
    const auto vault = find(event.vaultId);
    if (!vault)
        return;
    Closing closing;
    {
        const std::lock_guard lock(vault->mutex);
        // A retired entry has no channels; a channel attached since then read its sync after
        // this change was stored, so it already has it.
        bool send = true;
        // With lastSeq 4, event 7 first has 5 and 6 caught up and then goes out itself. If the
        // catch-up already told 7, or a fresh sync held it, the second check drops it, as it does
        // a duplicate. Number 0 marks an unnumbered event, which skips the ordering and leaves
        // lastSeq alone.
        if (event.seq != 0) {
            if (event.seq > vault->lastSeq + 1)
                send = catchUpLocked(event.vaultId, *vault, event.seq - 1, closing);
            send = send && event.seq > vault->lastSeq;
            if (send)
                vault->lastSeq = event.seq;
        }
        if (send)
            sendLocked(*vault, event, closing);
        retireIfEmpty(event.vaultId, vault);
    }
    for (const auto& sink : closing)
        sink->close();
}

void LiveHub::sendLocked(VaultChannels& vault, const LiveEvent& event, Closing& closing) {
    std::vector<Recipient> recipients;
    recipients.reserve(vault.channels.size());
    std::erase_if(vault.channels, [&](const Channel& channel) {
        // A 0 on either side means there is no time to compare. A session expiring at 1000 still
        // hears an event made at 1000; one made at 1001 closes it.
        if (event.at != 0 && channel.expiresAt != 0 && event.at > channel.expiresAt) {
            // Its session ran out: it hears nothing more, and its client's reconnect is refused.
            if (auto sink = channel.sink.lock())
                closing.push_back(std::move(sink));
            return true;
        }
        // Every channel of the session that made the change is passed over. The empty check keeps
        // an event without an origin from matching a channel whose hash is empty.
        if (!event.originTokenHash.empty() && channel.tokenHash == event.originTokenHash)
            return false;
        if (event.seq != 0 && event.seq <= channel.syncSeq)
            return false; // its sync held this change already
        if (auto sink = channel.sink.lock())
            recipients.push_back(Recipient{channel.lane, std::move(sink)});
        return false;
    });
    // Sealing waits until a recipient is known, so an event that nobody is left to hear costs no
    // encryption.
    if (!recipients.empty())
        handOut(wireFrame(event.event, event.data), recipients);
}

bool LiveHub::catchUpLocked(const std::string& vaultId, VaultChannels& vault, std::uint64_t seq,
                            Closing& closing) {
    // With no channels lastSeq may stay behind: the next attach to an empty entry sets it from its
    // own sync.
    if (vault.lastSeq >= seq || vault.channels.empty())
        return true;
    ApiHandler* source = m_source;
    if (source == nullptr)
        return true; // nothing to read them from: the channels go on from here
    StoredEvents stored;
    try {
        stored = source->eventsAfter(vaultId, vault.lastSeq);
    } catch (const std::exception&) {
        stored = StoredEvents{};
    }
    if (stored.state == StoredEvents::State::VaultGone) {
        closeAllLocked(vault, closing);
        return false;
    }
    if (stored.state == StoredEvents::State::Read) {
        // With lastSeq 4 and seq 6, stored events 5 and 6 are sent in turn. If the store begins at
        // 6, the loop stops at once and a sync fills the gap. Events beyond seq are told too when
        // the source returns them.
        for (const auto& event : stored.events) {
            if (event.seq != vault.lastSeq + 1)
                break; // the ones before were dropped from the store: a sync it is
            vault.lastSeq = event.seq;
            sendLocked(vault, event, closing);
        }
        if (vault.lastSeq >= seq)
            return true;
    }
    return resyncLocked(vaultId, vault, closing);
}

bool LiveHub::resyncLocked(const std::string& vaultId, VaultChannels& vault, Closing& closing) {
    ApiHandler* source = m_source;
    std::optional<VaultSync> sync;
    try {
        if (source != nullptr)
            sync = source->syncState(vaultId);
    } catch (const std::exception&) {
        sync.reset();
    }
    if (!sync) {
        // Their clients reconnect and get a sync once the store answers again.
        closeAllLocked(vault, closing);
        return false;
    }
    std::vector<Recipient> recipients;
    for (auto& channel : vault.channels) {
        // Events up to this number may still be on their way; sendLocked compares against it and
        // withholds them from the channel.
        channel.syncSeq = sync->seq;
        if (auto sink = channel.sink.lock())
            recipients.push_back(Recipient{channel.lane, std::move(sink)});
    }
    handOut(wireFrame("sync", sync->data), recipients);
    // The maximum keeps lastSeq from moving backwards, which would let events already told go out
    // again.
    vault.lastSeq = std::max(vault.lastSeq, sync->seq);
    return true;
}

void LiveHub::closeAllLocked(VaultChannels& vault, Closing& closing) {
    for (const auto& channel : vault.channels) {
        if (auto sink = channel.sink.lock())
            closing.push_back(std::move(sink));
    }
    vault.channels.clear();
}

void LiveHub::catchUp(const std::string& vaultId, std::uint64_t seq) {
    const auto vault = find(vaultId);
    if (!vault)
        return;
    Closing closing;
    {
        const std::lock_guard lock(vault->mutex);
        catchUpLocked(vaultId, *vault, seq, closing);
        retireIfEmpty(vaultId, vault);
    }
    for (const auto& sink : closing)
        sink->close();
}

void LiveHub::resyncAll() {
    for (const auto& [vaultId, vault] : allVaults()) {
        Closing closing;
        {
            const std::lock_guard lock(vault->mutex);
            // An entry without channels is not worth a read of the vault's state.
            if (!vault->channels.empty())
                resyncLocked(vaultId, *vault, closing);
            retireIfEmpty(vaultId, vault);
        }
        for (const auto& sink : closing)
            sink->close();
    }
}

// Copies the entries so that callers can lock each vault after the map lock is gone; locking
// vaults while holding it would reverse the lock order and could deadlock with retireIfEmpty.
std::vector<std::pair<std::string, std::shared_ptr<LiveHub::VaultChannels>>> LiveHub::allVaults() const {
    std::vector<std::pair<std::string, std::shared_ptr<VaultChannels>>> vaults;
    const std::lock_guard lock(m_mutex);
    vaults.reserve(m_vaults.size());
    for (const auto& [vaultId, channels] : m_vaults)
        vaults.emplace_back(vaultId, channels);
    return vaults;
}

void LiveHub::closeSession(const std::string& tokenHash) {
    Closing closing;
    // One session may have channels in several vaults. Each vault is locked in its own turn, and
    // the sinks are closed together after the last.
    for (const auto& [vaultId, vault] : allVaults()) {
        const std::lock_guard lock(vault->mutex);
        std::erase_if(vault->channels, [&](const Channel& channel) {
            if (channel.tokenHash != tokenHash)
                return false;
            if (auto sink = channel.sink.lock())
                closing.push_back(std::move(sink));
            return true;
        });
        retireIfEmpty(vaultId, vault);
    }
    for (const auto& sink : closing)
        sink->close();
}

void LiveHub::retireIfEmpty(const std::string& vaultId, const std::shared_ptr<VaultChannels>& vault) {
    if (!vault->channels.empty() || vault->retired)
        return;
    vault->retired = true;
    // Lock order vault → map is safe: nobody takes a vault lock while holding the map lock.
    const std::lock_guard mapLock(m_mutex);
    // The pointer is compared because closeVault may have removed this entry already and an attach
    // put a fresh one under the same id, which must stay.
    if (const auto it = m_vaults.find(vaultId); it != m_vaults.end() && it->second == vault)
        m_vaults.erase(it);
}

bool LiveHub::attach(const std::string& vaultId, const std::string& tokenHash, std::int64_t expiresAt,
                     const std::shared_ptr<LiveSink>& sink, std::size_t lane,
                     const std::function<std::optional<VaultSync>()>& syncData) {
    while (true) {
        std::shared_ptr<VaultChannels> vault;
        {
            const std::lock_guard lock(m_mutex);
            // closeAll sets this flag and empties the map under the same lock, so an attach either
            // finds the hub closed or gets an entry that closeAll will still reach.
            if (m_closed)
                return false;
            auto& slot = m_vaults[vaultId];
            if (!slot)
                slot = std::make_shared<VaultChannels>();
            vault = slot;
        }
        const std::lock_guard lock(vault->mutex);
        // An entry has left the map by the time its retired flag can be seen under its lock, so
        // the next round cannot pick up the same one again.
        if (vault->retired)
            continue; // emptied and dropped meanwhile: take the fresh entry
        const auto data = syncData();
        if (!data) {
            // The entry may have been created just for this channel; without this it would stay in
            // the map empty.
            retireIfEmpty(vaultId, vault);
            return false;
        }
        // Straight to it, not through a lane: no other frame can be on its way to it yet, and
        // whatever a lane hands it later is queued behind this one.
        sink->deliver(wireFrame("sync", data->data));
        // The sync was read after every event told so far was stored, so it holds them all;
        // events it holds that are still on their way are not told to this channel.
        if (vault->channels.empty())
            vault->lastSeq = data->seq;
        // The weak pointer leaves the channel's lifetime to its owner. When others are already
        // attached, lastSeq stays as it was: with lastSeq 5 and a sync at 7, events 6 and 7 still
        // go to the older channels, while syncSeq holds them back from this one.
        vault->channels.push_back(Channel{sink.get(), sink, tokenHash, expiresAt, data->seq, lane});
        return true;
    }
}

void LiveHub::detach(const std::string& vaultId, const LiveSink* sink) {
    const auto vault = find(vaultId);
    if (!vault)
        return;
    const std::lock_guard lock(vault->mutex);
    // Only the address is compared and the sink is never touched, so this works even when the weak
    // pointer can no longer be locked.
    std::erase_if(vault->channels, [&](const Channel& c) { return c.key == sink; });
    retireIfEmpty(vaultId, vault);
}

void LiveHub::closeChannels(const std::shared_ptr<VaultChannels>& vault) {
    std::vector<Channel> channels;
    {
        const std::lock_guard lock(vault->mutex);
        // Both callers have already taken the entry out of the map, so the flag alone turns away
        // an attach that is waiting on this lock.
        vault->retired = true;
        channels.swap(vault->channels);
    }
    for (const auto& channel : channels) {
        if (const auto sink = channel.sink.lock())
            sink->close();
    }
}

void LiveHub::closeVault(const std::string& vaultId) {
    std::shared_ptr<VaultChannels> vault;
    {
        const std::lock_guard lock(m_mutex);
        const auto it = m_vaults.find(vaultId);
        if (it == m_vaults.end())
            return;
        vault = it->second;
        // Removed before its channels are closed, so a client that reconnects at once gets a fresh
        // entry and asks for the vault's state anew.
        m_vaults.erase(it);
    }
    closeChannels(vault);
}

void LiveHub::closeAll() {
    std::map<std::string, std::shared_ptr<VaultChannels>> vaults;
    {
        const std::lock_guard lock(m_mutex);
        m_closed = true;
        vaults.swap(m_vaults);
    }
    for (const auto& [id, vault] : vaults)
        closeChannels(vault);
}

std::size_t LiveHub::channelCount(const std::string& vaultId) const {
    const auto vault = find(vaultId);
    if (!vault)
        return 0;
    const std::lock_guard lock(vault->mutex);
    // Counts registered channels, including one whose sink is gone but has not been detached yet.
    return vault->channels.size();
}

} // namespace tessaly::service
