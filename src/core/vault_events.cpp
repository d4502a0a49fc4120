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

// Most fields of an update or a "sync" are what the entry already holds: compared as they
// arrive, they are converted (and allocated) only when they differ.
void setText(Observable<QString>& field, const std::string& utf8) {
    if (!QAnyStringView::equal(field.value(), QUtf8StringView(utf8))) {
        field.set(toQString(utf8));
    }
}

void setOptionalText(Observable<QString>& field, const std::string& utf8) {
    if (utf8 == endpoints::removalMarker) {
        field.set(QString());
    } else {
        setText(field, utf8);
    }
}

// Field by field, so a malformed field leaves the ones before it changed.
void updateEntry(VaultEntry& entry, const RequiredKeys& keys) {
    setText(entry.name, keys.utf8("name"));
    setText(entry.username, keys.utf8("username"));
    setText(entry.password, keys.utf8("password"));
    setOptionalText(entry.url, keys.utf8("url"));
    setOptionalText(entry.notes, keys.utf8("notes"));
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

    const VaultEntryList local = vault.entries.value();
    // The first local entry of each id: later duplicates are never the one an event finds.
    QHash<QString, VaultEntry*> firstLocal;
    firstLocal.reserve(static_cast<qsizetype>(local->size()));
    for (const VaultEntryPtr& entry : *local) {
        if (!firstLocal.contains(entry->id)) {
            firstLocal.insert(entry->id, entry.get());
        }
    }

    // Pending ids in data order. The positions of one id form a chain (first, next, ..., last),
    // so "remove the first occurrence" and "every object with this id" are look-ups rather than
    // scans, without a list of its own for every id.
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    struct Chain {
        std::size_t first = none, last = none;
        std::size_t nextFree = none; // the first of its places not yet settled
    };
    std::vector<QString> pending;
    pending.reserve(list->size());
    std::vector<std::size_t> next(list->size(), none);
    QHash<QString, Chain> chains;
    chains.reserve(static_cast<qsizetype>(list->size()));
    for (const Json& object : *list) {
        const RequiredKeys entryKeys(object, "sync entry");
        const std::size_t at = pending.size();
        pending.push_back(entryKeys.text("id"));
        const auto chain = chains.find(pending.back());
        if (chain == chains.end()) {
            chains.insert(pending.back(), Chain{at, at, at});
        } else {
            next[chain->last] = at;
            chain->last = at;
        }
    }
    std::vector<bool> settled(pending.size(), false);

    for (std::size_t i = 0; i < list->size(); ++i) {
        const QString& id = pending[i];
        const auto found = firstLocal.constFind(id);
        if (found == firstLocal.cend()) {
            continue;
        }
        Chain& chain = chains[id];
        if (chain.nextFree != none) {
            settled[chain.nextFree] = true;
            chain.nextFree = next[chain.nextFree];
        }
        updateEntry(**found, RequiredKeys((*list)[i], "sync entry"));
    }

    std::vector<VaultEntryPtr> added;
    for (std::size_t i = 0; i < pending.size(); ++i) {
        if (settled[i]) {
            continue;
        }
        for (std::size_t position = chains.value(pending[i]).first; position != none; position = next[position]) {
            added.push_back(newEntry(RequiredKeys((*list)[position], "sync entry")));
        }
    }
    // The merged list is set as a new value even when nothing was added: its listeners hear of
    // every sync.
    std::vector<VaultEntryPtr> working;
    working.reserve(local->size() + added.size());
    working.insert(working.end(), local->begin(), local->end());
    working.insert(working.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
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
