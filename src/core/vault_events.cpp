#include "vault_events.h"

#include "api_endpoints.h"
#include "required_keys.h"

#include <QDebug>
#include <QByteArrayView>
#include <QHash>
#include <QStringEncoder>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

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

// The held UTF-16 text against the event's UTF-8 one. Nearly every text is ASCII, where a byte
// is a code unit and the two compare unit by unit (sixteen or eight at a time where the
// processor has SSE2, as every x86-64 one does); the general, decoding comparison takes over only from the
// first byte that is not ASCII, the prefix before it being equal already.
bool sameText(QStringView held, std::string_view utf8) {
    // Every UTF-16 code unit takes at least one UTF-8 byte.
    if (utf8.size() < static_cast<std::size_t>(held.size())) {
        return false;
    }
    const char16_t* units = held.utf16();
    const char* bytes = utf8.data();
    qsizetype i = 0;
#if defined(__SSE2__) || defined(_M_X64)
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= held.size(); i += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        if (_mm_movemask_epi8(chunk) != 0) {
            break; // a byte that is not ASCII: the loop below finds it
        }
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i + 8));
        const __m128i equal = _mm_and_si128(_mm_cmpeq_epi16(_mm_unpacklo_epi8(chunk, zero), low),
                                            _mm_cmpeq_epi16(_mm_unpackhi_epi8(chunk, zero), high));
        if (_mm_movemask_epi8(equal) != 0xFFFF) {
            return false;
        }
    }
    if (i + 8 <= held.size()) {
        const __m128i chunk = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + i));
        if (_mm_movemask_epi8(chunk) == 0) {
            const __m128i units8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i));
            if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_unpacklo_epi8(chunk, zero), units8)) != 0xFFFF) {
                return false;
            }
            i += 8;
        }
    }
#endif
    for (; i < held.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte >= 0x80) {
            return QAnyStringView::equal(held.sliced(i), QUtf8StringView(utf8.substr(static_cast<std::size_t>(i))));
        }
        if (units[i] != byte) {
            return false;
        }
    }
    return utf8.size() == static_cast<std::size_t>(held.size());
}

// Ids are ASCII as the service makes them: copied a unit to a byte, the encoder taking over
// from the first unit that is not.
char* appendUtf8(QStringEncoder& encoder, char* out, QStringView text) {
    const char16_t* units = text.utf16();
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (units[i] >= 0x80) {
            return encoder.appendToBuffer(out, text.sliced(i));
        }
        *out++ = static_cast<char>(units[i]);
    }
    return out;
}

// Most fields of an update or a "sync" are what the entry already holds: compared as they
// arrive, they are converted (and allocated) only when they differ.
void setText(Observable<QString>& field, const std::string& utf8) {
    if (!sameText(field.value(), utf8)) {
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

// The texts an update carries, found in one walk over the object's members: a "sync" updates
// every entry, and a look-up per key would walk the members once for each.
struct UpdateTexts {
    const Json *name = nullptr, *username = nullptr, *password = nullptr, *url = nullptr, *notes = nullptr;

    explicit UpdateTexts(const Json& object) {
        for (auto it = object.begin(); it != object.end(); ++it) {
            const std::string& key = it.key();
            const Json** slot = nullptr;
            switch (key.size()) {
            case 3: slot = key == "url" ? &url : nullptr; break;
            case 4: slot = key == "name" ? &name : nullptr; break;
            case 5: slot = key == "notes" ? &notes : nullptr; break;
            case 8: slot = key == "username" ? &username : key == "password" ? &password : nullptr; break;
            default: break;
            }
            if (slot) {
                *slot = &*it;
            }
        }
    }
};

// A text found by the walk, or the check that names what is wrong with it.
const std::string& textOf(const Json* value, const RequiredKeys& keys, const char* key) {
    return value && value->is_string() ? value->get_ref<const std::string&>() : keys.utf8(key);
}

// Field by field, so a malformed field leaves the ones before it changed.
void updateEntry(VaultEntry& entry, const RequiredKeys& keys, const Json& object) {
    const UpdateTexts texts(object);
    setText(entry.name, textOf(texts.name, keys, "name"));
    setText(entry.username, textOf(texts.username, keys, "username"));
    setText(entry.password, textOf(texts.password, keys, "password"));
    setOptionalText(entry.url, textOf(texts.url, keys, "url"));
    setOptionalText(entry.notes, textOf(texts.notes, keys, "notes"));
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
    // One table of ids for both sides, each id holding its first local entry and the chain of
    // its places in the event (first, next, ..., last): "the first local entry with this id",
    // "remove the first occurrence" and "every object with this id" are then look-ups rather
    // than scans. Ids are compared as UTF-8 bytes: the event's are read in place from the JSON
    // and the local ones encoded once into one buffer, so a sync allocates per list, not per
    // entry.
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    struct Slot {
        VaultEntry* local = nullptr; // later local duplicates are never the one an event finds
        std::size_t first = none, last = none;
        std::size_t nextFree = none; // the first of its places not yet settled
    };
    std::vector<Slot> slots;
    slots.reserve(local->size() + list->size());
    QHash<QByteArrayView, std::size_t> slotOfId;
    slotOfId.reserve(static_cast<qsizetype>(local->size() + list->size()));

    QStringEncoder toUtf8(QStringEncoder::Utf8);
    qsizetype localBytes = 0;
    for (const VaultEntryPtr& entry : *local) {
        localBytes += toUtf8.requiredSpace(entry->id.size());
    }
    std::string localIds(static_cast<std::size_t>(localBytes), '\0');
    char* out = localIds.data();
    for (const VaultEntryPtr& entry : *local) {
        char* const begin = out;
        out = appendUtf8(toUtf8, out, entry->id);
        const QByteArrayView id(begin, out - begin);
        if (!slotOfId.contains(id)) {
            slotOfId.insert(id, slots.size());
            slots.push_back(Slot{entry.get()});
        }
    }

    // Every id is read before anything changes: an entry without one stops the event whole.
    std::vector<std::size_t> slotAt(list->size());
    std::vector<std::size_t> next(list->size(), none);
    for (std::size_t at = 0; at < list->size(); ++at) {
        const std::string& utf8 = RequiredKeys((*list)[at], "sync entry").utf8("id");
        const QByteArrayView id(utf8.data(), static_cast<qsizetype>(utf8.size()));
        auto found = slotOfId.find(id);
        if (found == slotOfId.end()) {
            found = slotOfId.insert(id, slots.size());
            slots.push_back(Slot{});
        }
        Slot& slot = slots[*found];
        slotAt[at] = *found;
        if (slot.first == none) {
            slot.first = slot.last = slot.nextFree = at;
        } else {
            next[slot.last] = at;
            slot.last = at;
        }
    }
    std::vector<bool> settled(list->size(), false);

    for (std::size_t i = 0; i < list->size(); ++i) {
        Slot& slot = slots[slotAt[i]];
        if (!slot.local) {
            continue;
        }
        if (slot.nextFree != none) {
            settled[slot.nextFree] = true;
            slot.nextFree = next[slot.nextFree];
        }
        updateEntry(*slot.local, RequiredKeys((*list)[i], "sync entry"), (*list)[i]);
    }

    std::vector<VaultEntryPtr> added;
    for (std::size_t i = 0; i < list->size(); ++i) {
        if (settled[i]) {
            continue;
        }
        for (std::size_t position = slots[slotAt[i]].first; position != none; position = next[position]) {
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
                updateEntry(*entry, keys, data);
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
