/*
 * Keeps one listing text per user within a byte budget, with m_items for lookup and m_uses for the
 * order of use, both changed together with m_bytes under m_mutex.
 */
#include "service/domain/listing_cache.h"

namespace tessaly::service {

ListingCache::ListingCache(std::size_t maxBytes) : m_maxBytes(maxBytes) {}

std::shared_ptr<const std::string> ListingCache::find(const std::string& userId, const Source& source) {
    const std::lock_guard lock(m_mutex);
    const auto it = m_items.find(userId);
    if (it == m_items.end() || !(it->second.source == source)) {
        return nullptr;
    }
    // splice moves the node without copying it, so the iterator kept in the item stays valid.
    m_uses.splice(m_uses.begin(), m_uses, it->second.use);
    return it->second.text;
}

void ListingCache::put(const std::string& userId, Source source, std::shared_ptr<const std::string> text) {
    const std::size_t size = text->size();
    const std::lock_guard lock(m_mutex);
    // The old text goes even if the new one turns out too large to keep.
    if (const auto old = m_items.find(userId); old != m_items.end()) {
        eraseLocked(old);
    }
    if (size > m_maxBytes) {
        return;
    }
    // Ends before m_uses runs empty: size alone fits, and with no items m_bytes is 0.
    while (m_bytes + size > m_maxBytes) {
        eraseLocked(m_items.find(m_uses.back()));
    }
    m_uses.push_front(userId);
    m_items.emplace(userId, Item{std::move(source), std::move(text), m_uses.begin()});
    m_bytes += size;
}

void ListingCache::eraseLocked(std::unordered_map<std::string, Item>::iterator it) {
    m_bytes -= it->second.text->size();
    m_uses.erase(it->second.use);
    m_items.erase(it);
}

} // namespace tessaly::service
