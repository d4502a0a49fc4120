#include "vault_events.h"

#include "api_endpoints.h"
#include "required_keys.h"

#include <QDebug>
#include <QByteArrayView>
#include <QStringDecoder>
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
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

// Writes the UTF-8 text over the held one in the held buffer, when no other copy shares that
// buffer and it has room; false, and nothing changed, otherwise. A "sync" that changes thousands
// of texts then allocates and frees nothing for most of them. The units past the new end are
// zeroed, so a shorter secret leaves nothing of the longer one behind.
bool overwrite(QString& held, const std::string& utf8) {
    auto& d = held.data_ptr();
    const auto bytes = static_cast<qsizetype>(utf8.size());
    // A UTF-8 text never has fewer bytes than it has UTF-16 units, so its byte count is room
    // enough.
    if (!d.isMutable() || d.needsDetach() || d.size + d.freeSpaceAtEnd() < bytes) {
        return false;
    }
    const qsizetype oldSize = held.size();
    held.resize(std::max(oldSize, bytes)); // unshared and within its room: the same buffer
    QChar* const out = held.data();
    qsizetype written = 0;
    for (; written < bytes; ++written) {
        const auto byte = static_cast<unsigned char>(utf8[static_cast<std::size_t>(written)]);
        if (byte >= 0x80) {
            break;
        }
        out[written] = QChar(char16_t(byte));
    }
    if (written < bytes) {
        // Stateless, so a sequence cut short at the end becomes a replacement character, as
        // QString::fromUtf8 makes it.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        written = decoder.appendToBuffer(out + written, QByteArrayView(utf8).sliced(written)) - out;
    }
    std::fill(out + written, out + held.size(), QChar());
    held.resize(written);
    return true;
}

// Most fields of an update or a "sync" are what the entry already holds: compared as they
// arrive, they are converted only when they differ, and then into the held buffer where it can
// take them.
void setText(Observable<QString>& field, const std::string& utf8) {
    if (sameText(field.value(), utf8)) {
        return;
    }
    if (!field.changeInPlace([&](QString& held) { return overwrite(held, utf8); })) {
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

// The first entry of each id in a list, found from an id in UTF-8 as events carry it. Open
// addressing over one flat array, each slot holding the id's hash beside its entry, so that a
// look-up of a "sync" touches one or two cache lines and compares texts only on a hash match.
// Ids are hashed as UTF-8 bytes, eight at a time: ids are ASCII as the service makes them, and a
// held ASCII id packs into the same words unit by unit; an id that is not ASCII, on either side,
// is hashed from its UTF-8 form as QString makes it.
class FirstById {
public:
    explicit FirstById(const std::vector<VaultEntryPtr>& entries) {
        std::size_t size = 16;
        while (size < 2 * entries.size()) {
            size *= 2;
        }
        m_slots.resize(size);
        m_mask = size - 1;
        for (const VaultEntryPtr& entry : entries) {
            insertFirst(entry.get());
        }
    }

    VaultEntry* find(const std::string& utf8) const {
        const std::uint64_t hash = hashOf(utf8);
        for (std::size_t i = hash & m_mask;; i = (i + 1) & m_mask) {
            const Slot& slot = m_slots[i];
            if (!slot.entry) {
                return nullptr;
            }
            if (slot.hash == hash && sameText(slot.entry->id, utf8)) {
                return slot.entry;
            }
        }
    }

private:
    struct Slot {
        std::uint64_t hash = 0;
        VaultEntry* entry = nullptr;
    };

    // A later entry with an id already present is never the one a look-up finds.
    void insertFirst(VaultEntry* entry) {
        const std::uint64_t hash = hashOf(entry->id);
        for (std::size_t i = hash & m_mask;; i = (i + 1) & m_mask) {
            Slot& slot = m_slots[i];
            if (!slot.entry) {
                slot = {hash, entry};
                return;
            }
            if (slot.hash == hash && slot.entry->id == entry->id) {
                return;
            }
        }
    }

    static std::uint64_t mix(std::uint64_t hash, std::uint64_t word) {
        hash = (hash ^ word) * 0x9E3779B97F4A7C15ull;
        return hash ^ (hash >> 29);
    }

    static constexpr std::uint64_t highBits = 0x8080808080808080ull;

    // The hash of UTF-8 bytes; with `asciiOnly`, nothing when a byte is not ASCII.
    static std::optional<std::uint64_t> hashOfBytes(const char* bytes, std::size_t size, bool asciiOnly) {
        static_assert(std::endian::native == std::endian::little, "words are read as stored");
        std::uint64_t hash = size;
        std::size_t i = 0;
        for (; i + 8 <= size; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, bytes + i, 8);
            if (asciiOnly && (word & highBits) != 0) {
                return std::nullopt;
            }
            hash = mix(hash, word);
        }
        std::uint64_t tail = 0;
        for (std::size_t k = 0; i + k < size; ++k) {
            tail |= std::uint64_t(static_cast<unsigned char>(bytes[i + k])) << (8 * k);
        }
        if (asciiOnly && (tail & highBits) != 0) {
            return std::nullopt;
        }
        return mix(hash, tail);
    }

    static std::uint64_t hashOfCanonical(const QString& text) {
        const QByteArray utf8 = text.toUtf8();
        return *hashOfBytes(utf8.constData(), std::size_t(utf8.size()), false);
    }

    static std::uint64_t hashOf(const std::string& utf8) {
        if (const auto hash = hashOfBytes(utf8.data(), utf8.size(), true)) {
            return *hash;
        }
        return hashOfCanonical(QString::fromUtf8(utf8.data(), qsizetype(utf8.size())));
    }

    // Four UTF-16 units read as one word, packed to four bytes; nothing when one is not ASCII.
    static std::optional<std::uint64_t> asciiOfUnits(const char16_t* units) {
        std::uint64_t word;
        std::memcpy(&word, units, 8);
        if ((word & 0xFF80FF80FF80FF80ull) != 0) {
            return std::nullopt;
        }
        return (word & 0xFF) | ((word >> 8) & 0xFF00) | ((word >> 16) & 0xFF0000) | ((word >> 24) & 0xFF000000);
    }

    // The same words as the id's UTF-8 bytes would give, packed from its units.
    static std::uint64_t hashOf(const QString& id) {
        const auto* units = reinterpret_cast<const char16_t*>(id.constData());
        const auto size = static_cast<std::size_t>(id.size());
        std::uint64_t hash = size;
        std::size_t i = 0;
        for (; i + 8 <= size; i += 8) {
            const auto low = asciiOfUnits(units + i);
            const auto high = asciiOfUnits(units + i + 4);
            if (!low || !high) {
                return hashOfCanonical(id);
            }
            hash = mix(hash, *low | (*high << 32));
        }
        std::uint64_t tail = 0;
        for (std::size_t k = 0; i + k < size; ++k) {
            if (units[i + k] >= 0x80) {
                return hashOfCanonical(id);
            }
            tail |= std::uint64_t(units[i + k]) << (8 * k);
        }
        return mix(hash, tail);
    }

    std::vector<Slot> m_slots;
    std::size_t m_mask = 0;
};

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
    const FirstById firstLocal(*local);

    // Every id is read, and its local entry found, before anything changes: an entry without an
    // id stops the event whole.
    std::vector<VaultEntry*> target(list->size(), nullptr);
    std::vector<std::pair<std::size_t, std::string_view>> pending; // places of ids with no local entry
    for (std::size_t at = 0; at < list->size(); ++at) {
        const std::string& id = RequiredKeys((*list)[at], "sync entry").utf8("id");
        target[at] = firstLocal.find(id);
        if (!target[at]) {
            pending.emplace_back(at, id);
        }
    }

    // Each object updates the first local entry with its id; an id that is local is settled by
    // every place it has in the data, so only ids that are not local stay pending.
    for (std::size_t at = 0; at < list->size(); ++at) {
        if (target[at]) {
            updateEntry(*target[at], RequiredKeys((*list)[at], "sync entry"), (*list)[at]);
        }
    }

    // For each pending place, every object with its id is appended, in data order: an id the
    // data carries twice without a local entry is appended twice over.
    std::vector<VaultEntryPtr> added;
    if (!pending.empty()) {
        std::unordered_map<std::string_view, std::vector<std::size_t>> placesOf;
        for (const auto& [at, id] : pending) {
            placesOf[id].push_back(at);
        }
        for (const auto& [at, id] : pending) {
            for (const std::size_t place : placesOf[id]) {
                added.push_back(newEntry(RequiredKeys((*list)[place], "sync entry")));
            }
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
