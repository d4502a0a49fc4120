#include "service/storage/repository.h"

namespace tessaly::service {

ListedEntryPtr makeListedEntry(EntryRecord entry, const EntryTextMaker& text) {
    std::string json = text ? text(entry) : std::string();
    return std::make_shared<const ListedEntry>(ListedEntry{std::move(entry), std::move(json)});
}

std::vector<EntryRecord> Repository::listEntries(const std::string& vaultId) {
    const EntryList list = listEntriesForVaults({vaultId}).at(vaultId);
    std::vector<EntryRecord> out;
    out.reserve(list->size());
    for (const auto& entry : *list) {
        out.push_back(entry->record);
    }
    return out;
}

} // namespace tessaly::service
