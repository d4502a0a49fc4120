#pragma once

#include "service/storage/repository.h"

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessaly::service {

// The last vaults listing text made for each user, handed out again while everything it was
// made from is unchanged: the same vault and membership rows (read afresh for every listing)
// and the very same entry lists. Entry lists are immutable and any change to a vault's entries
// makes a new one, so comparing them by identity is exact. Nothing has to tell this cache of
// changes, so no kind of change can be missed.
class ListingCache {
public:
    struct Source {
        std::vector<VaultRecord> owned;
        std::vector<std::pair<Membership, VaultRecord>> memberships;
        std::vector<EntryList> entries; // of the owned vaults, then of the shared ones

        bool operator==(const Source&) const = default;
    };

    // Keeps at most `maxBytes` of text, dropping the least recently used first; 0 keeps none.
    explicit ListingCache(std::size_t maxBytes);

    // The text made for this user from an equal source, or null.
    std::shared_ptr<const std::string> find(const std::string& userId, const Source& source);
    void put(const std::string& userId, Source source, std::shared_ptr<const std::string> text);

private:
    struct Item {
        Source source;
        std::shared_ptr<const std::string> text;
        std::list<std::string>::iterator use; // place in m_uses
    };

    void eraseLocked(std::unordered_map<std::string, Item>::iterator it);

    const std::size_t m_maxBytes;
    std::mutex m_mutex;
    std::unordered_map<std::string, Item> m_items;
    std::list<std::string> m_uses; // user ids, most recently used first
    std::size_t m_bytes = 0;
};

} // namespace tessaly::service
