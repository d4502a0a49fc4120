/*
 * Keeps the storage code that needs no database: pairing an entry with its prepared text, listing
 * one vault through the many-vault call, and counters in process memory. Counter updates run one
 * at a time under a single mutex, and their contents go when the store object does.
 */
#include "service/storage/repository.h"

#include <mutex>

namespace tessaly::service {

ListedEntryPtr makeListedEntry(EntryRecord entry, const EntryTextMaker& text) {
    // Must run before the move below, which empties the entry.
    std::string json = text ? text(entry) : std::string();
    return std::make_shared<const ListedEntry>(ListedEntry{std::move(entry), std::move(json)});
}

std::vector<EntryRecord> Repository::listEntries(const std::string& vaultId) {
    // at() throws if the result lacks the vault, so an empty vault still needs its key.
    return entryRecords(listEntriesForVaults({vaultId}).at(vaultId));
}

std::vector<EntryRecord> entryRecords(const EntryList& list) {
    std::vector<EntryRecord> out;
    out.reserve(list->size());
    for (const auto& entry : *list) {
        out.push_back(entry->record);
    }
    return out;
}

std::unique_ptr<ChangeWatch> Repository::watchChanges(ChangeListener& /*listener*/) {
    return nullptr;
}

namespace {

class MemoryCounterStore final : public CounterStore {
public:
    void update(const std::vector<std::string>& keys, std::int64_t now,
                const std::function<void(std::vector<Record>&)>& change) override {
        // Held through the callback, making read, change and write one step; calling update again
        // from inside it would deadlock.
        const std::lock_guard lock(mutex_);
        sweep(now);
        std::vector<Record> records;
        records.reserve(keys.size());
        for (const auto& key : keys) {
            const auto it = records_.find(key);
            // A record expiring exactly at now already counts as absent, swept or not.
            records.push_back(it != records_.end() && it->second.expiresAt > now ? it->second : Record{});
        }
        // The callback must keep size and order, since records[i] is written back to keys[i].
        change(records);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (records[i].value.empty()) {
                records_.erase(keys[i]);
            } else {
                records_[keys[i]] = std::move(records[i]);
            }
        }
    }

private:
    // Expired records would otherwise stay for good.
    void sweep(std::int64_t now) {
        // After a sweep at 100000, the next runs from 160000.
        if (now - lastSweep_ < sweepEveryMs) {
            return;
        }
        lastSweep_ = now;
        std::erase_if(records_, [&](const auto& item) { return item.second.expiresAt <= now; });
    }

    static constexpr std::int64_t sweepEveryMs = 60 * 1000;
    std::mutex mutex_;
    std::unordered_map<std::string, Record> records_;
    std::int64_t lastSweep_ = 0;
};

} // namespace

std::unique_ptr<CounterStore> makeMemoryCounterStore() {
    return std::make_unique<MemoryCounterStore>();
}

} // namespace tessaly::service
