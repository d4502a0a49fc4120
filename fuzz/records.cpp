// The records and answer readers on whatever JSON the service might send: vaults, shared vaults,
// entries, the vault lists, and the answers of sign-in, vault and entry changes, sharing and
// joining. A malformed record is refused with RecordError or nullopt, never anything else.

#include "fuzz_qt.h"

#include <api_endpoints.h>
#include <protocol/json_text.h>
#include <records.h>

using namespace tessaly;

namespace {

// Entries are taken up to the first malformed one: what is kept is a prefix of the list.
void checkEntries(const Vault& vault, const Json& json) {
    const VaultEntryList& entries = vault.entries.value();
    const auto list = json.find("entries");
    if (list == json.end() || !list->is_array()) {
        fuzz::check(entries->empty(), "no entry list, no entries");
        return;
    }
    fuzz::check(entries->size() <= list->size(), "no more entries than listed");
    for (std::size_t i = 0; i < entries->size(); ++i)
        fuzz::check((*entries)[i]->id == toQString((*list)[i].at("id").get<std::string>()),
                    "entries are kept in order");
}

template <typename Read> void refusedOnlyAsRecordError(Read read) {
    try {
        read();
    } catch (const RecordError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto json = protocol::parseJsonText(fuzz::textOf(data, size));
    if (!json)
        return 0;
    refusedOnlyAsRecordError([&] { checkEntries(*Vault::fromJson(*json), *json); });
    refusedOnlyAsRecordError([&] { checkEntries(*SharedVault::fromJson(*json), *json); });
    refusedOnlyAsRecordError([&] { VaultEntry::fromJson(*json); });

    if (const auto lists = endpoints::VaultLists::fromAnswer(*json)) {
        fuzz::check(lists->vaults && lists->vaultShares, "both lists are there");
        fuzz::check(lists->vaults->size() == json->at("vaults").size() &&
                        lists->vaultShares->size() == json->at("vault_shares").size(),
                    "every listed vault is taken");
    }
    endpoints::UserInfo::fromAnswer(*json);
    endpoints::tokenFromAnswer(*json);
    endpoints::VaultChange::fromJson(*json);
    endpoints::EntryChange::fromJson(*json);
    endpoints::SharingState::fromJson(*json);
    endpoints::JoinCheck::fromJson(*json);
    return 0;
}
