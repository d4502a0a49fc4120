#pragma once

#include "service/storage/repository.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

namespace tessaly::service {

// Decrypted entry lists per vault, within a budget of bytes. When a new list does not fit, the
// lists put longest ago go first, except that one read since it was last looked at gets a
// second chance at the back of the line: a read only sets a flag, so reads can share a lock
// while the order is kept without one. A list larger than the whole budget is not kept.
// Not thread-safe by itself: find() may run under a shared lock, everything else exclusively.
// In a vault's list, gives the entry with `changed`'s id the changed name and secrets (its id,
// vault and creation time stay) and a text made anew.
void replaceListedEntry(std::vector<ListedEntryPtr>& list, const EntryRecord& changed,
                        const EntryTextMaker& text);

class EntryCache {
public:
    explicit EntryCache(std::size_t maxBytes);
    EntryCache(const EntryCache&) = delete;
    EntryCache& operator=(const EntryCache&) = delete;

    // `version` tags a list with the version of the vault's entries it was read at, for stores
    // that others change too: find() reports it.
    EntryList find(const std::string& vaultId, std::int64_t* version = nullptr) const;
    void put(const std::string& vaultId, EntryList list, std::int64_t version = 0);
    void erase(const std::string& vaultId);

    std::size_t bytes() const { return m_bytes; }
    std::size_t maxBytes() const { return m_maxBytes; }

    // What one entry is taken to cost: its texts, its JSON and the structures around them.
    static std::size_t footprint(const ListedEntry& entry);

private:
    struct Item {
        EntryList list;
        std::int64_t version = 0;
        std::size_t bytes = 0;
        std::list<std::string>::iterator place; // in m_order
        mutable std::atomic<bool> read{false};
    };

    void evictFor(std::size_t bytes);

    const std::size_t m_maxBytes;
    std::unordered_map<std::string, Item> m_items;
    std::list<std::string> m_order; // vault ids, put longest ago first
    std::size_t m_bytes = 0;
};

} // namespace tessaly::service
