#include "vault_events.h"

#include "api_endpoints.h"
#include "required_keys.h"

#include <QDebug>
#include <QHash>
#include <vector>

namespace tessaly::vaultEvents {

namespace {

QString unmarked(QString value) {
    return value == QLatin1String(endpoints::removalMarker) ? QString() : value;
}

// The five texts of an entry as an event carries them, read in the order they are applied.
struct EntryTexts {
    QString name, username, password, url, notes;
};

VaultEntryPtr newEntry(const RequiredKeys& keys) {
    auto entry = std::make_shared<VaultEntry>();
    entry->id = keys.text("id");
    EntryTexts texts;
    texts.name = keys.text("name");
    texts.username = keys.text("username");
    texts.password = keys.text("password");
    texts.url = unmarked(keys.text("url"));
    texts.notes = unmarked(keys.text("notes"));
    keys.time("createdAt"); // must be a time; not kept
    entry->name.set(texts.name);
    entry->username.set(texts.username);
    entry->password.set(texts.password);
    entry->url.set(texts.url);
    entry->notes.set(texts.notes);
    return entry;
}

// Field by field, so a malformed field leaves the ones before it changed.
void updateEntry(VaultEntry& entry, const RequiredKeys& keys) {
    entry.name.set(keys.text("name"));
    entry.username.set(keys.text("username"));
    entry.password.set(keys.text("password"));
    entry.url.set(unmarked(keys.text("url")));
    entry.notes.set(unmarked(keys.text("notes")));
}

VaultEntryPtr firstWithId(const VaultEntryList& entries, const QString& id) {
    for (const VaultEntryPtr& entry : *entries) {
        if (entry->id == id) {
            return entry;
        }
    }
    return nullptr;
}

void appendEntry(Vault& vault, VaultEntryPtr entry) {
    std::vector<VaultEntryPtr> copy = *vault.entries.value();
    copy.push_back(std::move(entry));
    vault.entries.set(makeEntryList(std::move(copy)));
}

void removeFirstWithId(Vault& vault, const QString& id) {
    std::vector<VaultEntryPtr> copy = *vault.entries.value();
    const auto it =
        std::find_if(copy.begin(), copy.end(), [&](const VaultEntryPtr& e) { return e->id == id; });
    if (it == copy.end()) {
        return;
    }
    copy.erase(it);
    vault.entries.set(makeEntryList(std::move(copy)));
}

} // namespace

void sync(Vault& vault, const Json& data) {
    const RequiredKeys keys(data, "sync");
    vault.name.set(keys.text("name"));
    vault.share.set(keys.boolean("share"));
    const auto list = data.find("entries");
    if (list == data.end() || !list->is_array()) {
        throw RecordError("sync: key \"entries\" must be a list");
    }

    std::vector<VaultEntryPtr> working = *vault.entries.value();
    // The first local entry of each id: later duplicates are never the one an event finds.
    QHash<QString, VaultEntry*> firstLocal;
    firstLocal.reserve(static_cast<qsizetype>(working.size()));
    for (const VaultEntryPtr& entry : working) {
        if (!firstLocal.contains(entry->id)) {
            firstLocal.insert(entry->id, entry.get());
        }
    }

    // Pending ids in data order; each id's positions, so "remove the first occurrence" and
    // "every object with this id" are look-ups rather than scans.
    std::vector<QString> pending;
    pending.reserve(list->size());
    QHash<QString, std::vector<std::size_t>> positionsOfId;
    for (const Json& object : *list) {
        const RequiredKeys entryKeys(object, "sync entry");
        pending.push_back(entryKeys.text("id"));
        positionsOfId[pending.back()].push_back(pending.size() - 1);
    }
    std::vector<bool> settled(pending.size(), false);
    QHash<QString, std::size_t> settledOfId; // how many of an id's pending places are taken

    for (std::size_t i = 0; i < list->size(); ++i) {
        const QString& id = pending[i];
        const auto local = firstLocal.constFind(id);
        if (local == firstLocal.cend()) {
            continue;
        }
        std::size_t& taken = settledOfId[id];
        const std::vector<std::size_t>& places = positionsOfId[id];
        if (taken < places.size()) {
            settled[places[taken]] = true;
            ++taken;
        }
        updateEntry(**local, RequiredKeys((*list)[i], "sync entry"));
    }

    for (std::size_t i = 0; i < pending.size(); ++i) {
        if (settled[i]) {
            continue;
        }
        for (const std::size_t position : positionsOfId[pending[i]]) {
            working.push_back(newEntry(RequiredKeys((*list)[position], "sync entry")));
        }
    }
    vault.entries.set(makeEntryList(std::move(working)));
}

bool apply(Vault& vault, const QString& event, const Json& data) {
    try {
        if (event == u"name") {
            vault.name.set(RequiredKeys(data, "name").text("value"));
        } else if (event == u"entry-add") {
            appendEntry(vault, newEntry(RequiredKeys(data, "entry-add")));
        } else if (event == u"entry-update") {
            const RequiredKeys keys(data, "entry-update");
            if (const VaultEntryPtr entry = firstWithId(vault.entries.value(), keys.text("id"))) {
                updateEntry(*entry, keys);
            }
        } else if (event == u"entry-delete") {
            removeFirstWithId(vault, RequiredKeys(data, "entry-delete").text("id"));
        } else if (event == u"sync") {
            sync(vault, data);
        }
        return true;
    } catch (const RecordError& error) {
        qWarning().noquote() << "Live event" << event << "stopped:" << error.what();
        return false;
    }
}

} // namespace tessaly::vaultEvents
