/*
 * Keeps entry lists by vault within a byte budget and rebuilds single entries in a list. put()
 * drops the vault's old list, measures the new one, evicts others to make room and records it in
 * both the map and the order list; erase() undoes all of that together. find() marks a list as
 * read, and evictFor() spends that mark to spare the list once.
 */
#include "service/storage/entry_cache.h"

namespace tessaly::service {

void replaceListedEntry(std::vector<ListedEntryPtr>& list, const EntryRecord& changed,
                        const EntryTextMaker& text) {
    for (auto& stored : list) {
        if (stored->record.id == changed.id) {
            // Works on a copy and swaps the pointer, so the entry object stored until now is not
            // modified. An id that is not in the list changes nothing.
            EntryRecord record = stored->record;
            record.name = changed.name;
            record.username = changed.username;
            record.password = changed.password;
            record.url = changed.url;
            record.notes = changed.notes;
            stored = makeListedEntry(std::move(record), text);
        }
    }
}

EntryCache::EntryCache(std::size_t maxBytes) : m_maxBytes(maxBytes) {}

std::size_t EntryCache::footprint(const ListedEntry& entry) {
    const EntryRecord& r = entry.record;
    // Allocation and control-block overhead, estimated.
    constexpr std::size_t overhead = 128;
    return sizeof(ListedEntry) + overhead + r.id.size() + r.vaultId.size() + r.name.size() +
           r.username.size() + r.password.size() + r.url.size() + r.notes.size() + entry.json.size();
}

EntryList EntryCache::find(const std::string& vaultId, std::int64_t* version) const {
    const auto it = m_items.find(vaultId);
    if (it == m_items.end())
        return nullptr;
    // Relaxed order is enough, as the flag guards no other data.
    it->second.read.store(true, std::memory_order_relaxed);
    if (version != nullptr)
        *version = it->second.version;
    return it->second.list;
}

void EntryCache::put(const std::string& vaultId, EntryList list, std::int64_t version) {
    // Done before the size check, so an outdated list goes even when its replacement is too large
    // to keep. `list` must not be null.
    erase(vaultId);
    std::size_t bytes = sizeof(Item) + vaultId.size() + list->size() * sizeof(ListedEntryPtr);
    for (const auto& entry : *list)
        bytes += footprint(*entry);
    if (bytes > m_maxBytes)
        return;
    evictFor(bytes);
    m_order.push_back(vaultId);
    // Item holds an atomic and cannot be copied or moved, so it is built inside the map and filled
    // there.
    auto& item = m_items[vaultId];
    item.list = std::move(list);
    item.version = version;
    item.bytes = bytes;
    item.place = std::prev(m_order.end());
    m_bytes += bytes;
}

void EntryCache::erase(const std::string& vaultId) {
    const auto it = m_items.find(vaultId);
    if (it == m_items.end())
        return;
    m_bytes -= it->second.bytes;
    m_order.erase(it->second.place);
    // Comes last, because `vaultId` may refer to the key inside this very item, as it does when
    // evictFor() calls.
    m_items.erase(it);
}

void EntryCache::evictFor(std::size_t bytes) {
    while (m_bytes + bytes > m_maxBytes && !m_order.empty()) {
        const auto oldest = m_items.find(m_order.front());
        // With a budget of 100, A (50, read) and B (40), adding 30 clears A's flag and moves it
        // back, then drops B, leaving 50 + 30. Cleared flags mean the loop ends.
        if (oldest->second.read.exchange(false, std::memory_order_relaxed)) {
            m_order.splice(m_order.end(), m_order, m_order.begin());
            continue;
        }
        erase(oldest->first);
    }
}

} // namespace tessaly::service
