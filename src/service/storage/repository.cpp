#include "service/storage/repository.h"

#include "service/domain/records_json.h"

namespace tessaly::service {

std::unordered_map<std::string, EntryList>
Repository::listEntriesForVaults(const std::vector<std::string>& vaultIds) {
    std::unordered_map<std::string, EntryList> out;
    for (const auto& id : vaultIds) {
        std::vector<ListedEntryPtr> list;
        for (auto& entry : listEntries(id)) {
            list.push_back(listedEntry(std::move(entry)));
        }
        out.emplace(id, std::make_shared<const std::vector<ListedEntryPtr>>(std::move(list)));
    }
    return out;
}

} // namespace tessaly::service
