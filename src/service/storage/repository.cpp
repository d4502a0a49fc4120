#include "service/storage/repository.h"

namespace tessaly::service {

ListedEntryPtr makeListedEntry(EntryRecord entry, const EntryTextMaker& text) {
    std::string json = text ? text(entry) : std::string();
    return std::make_shared<const ListedEntry>(ListedEntry{std::move(entry), std::move(json)});
}

} // namespace tessaly::service
