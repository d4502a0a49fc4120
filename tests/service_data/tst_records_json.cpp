/*
 * Checks that the text vaultListingText writes for a whole listing is byte for byte what the JSON
 * library dumps for the same data. One fixture feeds both sides: treeListing builds a Json tree
 * from the plain records, while listedEntries wraps the same records for the direct writer. The
 * data rows cut the fixture down to owned vaults, shared vaults or nothing. A separate test covers
 * a single listed entry and its refusal of text that is not UTF-8.
 */
#include "service/domain/records_json.h"

#include <protocol/json_text.h>
#include <QtTest>

using namespace tessaly::service;

namespace {

// Values with everything JSON text treats specially.
const std::string quotes = R"(Say "hi" \ back\slash /)";
// The NUL is added as a char because a string built from a literal ends at the first NUL, which
// would drop it and whatever follows.
const std::string controls = std::string("\x01\x1f\t\n\r\b\f\x7f and NUL:") + '\0' + "!";
const std::string nonAscii =
    "J\xc3\xbcrgen \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xe2\x80\xa8 line separator";
// Escapes and multi-byte characters on and around the 16-byte blocks the writer scans.
const std::string blocks = std::string(15, 'a') + "\"" + std::string(15, 'b') + "\\\xc3\xa9" +
                           std::string(14, 'c') + "\xf0\x9f\x98\x80" + std::string(40, 'd') + "\n";

EntryRecord entry(const std::string& vaultId, const std::string& id, std::int64_t createdAt) {
    return EntryRecord{id,
                       vaultId,
                       "Entry " + id,
                       "user-" + id,
                       "pw-" + id,
                       "https://" + id + ".example",
                       "notes of " + id,
                       createdAt};
}

struct Fixture {
    std::vector<VaultRecord> owned;
    std::vector<std::pair<Membership, VaultRecord>> memberships;
    std::unordered_map<std::string, std::vector<EntryRecord>> entries;
    std::vector<std::string> unlisted; // vaults left out of the entry lists
};

Fixture oddFixture() {
    Fixture f;
    f.owned.push_back(VaultRecord{"v-odd", "owner", quotes + nonAscii, "lock_outline",
                                  "$2b$10$abcdefghijklmnopqrstuu5bSmsGJeBSdvb1LbvMx1nqvT6uoQ0Pi",
                                  1700000000001, true});
    f.owned.push_back(VaultRecord{"v-empty", "owner", "", "", "", 0, false});
    // This vault gets no key in entries, unlike v-empty, whose key holds an empty list. Both must
    // come out as a vault without entries. The -5 covers a negative time.
    f.owned.push_back(VaultRecord{"v-unlisted", "owner", controls, "star", "", -5, false});
    f.unlisted.push_back("v-unlisted");
    // Membership and vault carry different icons and hashes, so a path that took one from the
    // wrong record would produce different text.
    f.memberships.push_back({Membership{"m-1", "v-shared", "me", "favorite", "$2b$10$member", 1700000000999},
                             VaultRecord{"v-shared", "someone", blocks, "ignored owner icon",
                                         "$2b$10$owner-hash-not-shown", 1700000000002, true}});
    f.memberships.push_back({Membership{"m-2", "v-shared-2", "me", "", "", 1},
                             VaultRecord{"v-shared-2", "other", "Plain", "work", "", 2, true}});

    auto odd = entry("v-odd", "e-odd", 1700000000100);
    odd.name = quotes;
    odd.username = nonAscii;
    odd.password = controls;
    odd.url = "";
    odd.notes = "";
    auto longNotes = entry("v-odd", "e-long", 1700000000101);
    // One round adds 93 + 19 + 38 = 150 bytes, which is 6 more than a multiple of 16. The special
    // characters therefore land at shifting block offsets from round to round, in about 7500 bytes
    // of notes.
    for (int i = 0; i < 50; ++i) {
        longNotes.notes += blocks + controls + nonAscii;
    }
    f.entries["v-odd"] = {odd, longNotes, entry("v-odd", "e-plain", 1700000000102)};
    f.entries["v-empty"] = {};
    auto shared = entry("v-shared", "e-shared", 1700000000200);
    // In blocks the quote is byte 15 and the backslash byte 31, both the last of their block. The
    // two-byte character starts at 32 and the four-byte one at 48, each opening a block.
    shared.password = blocks;
    f.entries["v-shared"] = {shared};
    f.entries["v-shared-2"] = {entry("v-shared-2", "e-2a", 3), entry("v-shared-2", "e-2b", 4)};
    return f;
}

Json treeListing(const Fixture& f) {
    // A vault without a key yields an empty list here, which sets what the direct writer must
    // produce for an id it cannot find.
    const auto entriesOf = [&](const std::string& vaultId) {
        const auto it = f.entries.find(vaultId);
        return it == f.entries.end() ? std::vector<EntryRecord>{} : it->second;
    };
    Json vaults = Json::array();
    for (const auto& vault : f.owned) {
        vaults.push_back(vaultJson(vault, entriesOf(vault.id)));
    }
    Json shares = Json::array();
    for (const auto& [membership, vault] : f.memberships) {
        shares.push_back(sharedVaultJson(membership, vault, entriesOf(vault.id)));
    }
    Json answer = Json::object();
    answer["vaults"] = std::move(vaults);
    answer["vault_shares"] = std::move(shares);
    return answer;
}

std::unordered_map<std::string, EntryList> listedEntries(const Fixture& f) {
    std::unordered_map<std::string, EntryList> out;
    for (const auto& [vaultId, records] : f.entries) {
        std::vector<ListedEntryPtr> list;
        for (const auto& record : records) {
            list.push_back(listedEntry(record));
        }
        out.emplace(vaultId, std::make_shared<const std::vector<ListedEntryPtr>>(std::move(list)));
    }
    return out;
}

} // namespace

class TestRecordsJson : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void listingTextIsTheTreesText_data();
    void listingTextIsTheTreesText();
    void listedEntryRefusesTextThatIsNotUtf8();
};

void TestRecordsJson::listingTextIsTheTreesText_data() {
    QTest::addColumn<int>("variant");
    QTest::newRow("odd characters, owned and shared, an unlisted vault") << 0;
    QTest::newRow("nothing at all") << 1;
    QTest::newRow("only shared vaults") << 2;
    QTest::newRow("only owned vaults") << 3;
}

void TestRecordsJson::listingTextIsTheTreesText() {
    QFETCH(int, variant);
    Fixture f = oddFixture();
    if (variant == 1) {
        f = Fixture{};
    } else if (variant == 2) {
        // The entries map keeps the lists of the removed vaults, so this also shows that entries
        // without a listed vault stay out of the text.
        f.owned.clear();
    } else if (variant == 3) {
        f.memberships.clear();
    }
    const Json tree = treeListing(f);
    const std::string text = vaultListingText(f.owned, f.memberships, listedEntries(f));
    // The library's own dump is the reference, so a fault shared by our writer cannot hide.
    QCOMPARE(QByteArray::fromStdString(text), QByteArray::fromStdString(tree.dump()));
    // The general writer must agree as well, so all three ways of producing the text are tied
    // together.
    QCOMPARE(QByteArray::fromStdString(text), QByteArray::fromStdString(tessaly::protocol::toJsonText(tree)));
}

void TestRecordsJson::listedEntryRefusesTextThatIsNotUtf8() {
    auto e = entry("v", "e", 1);
    const ListedEntryPtr listed = listedEntry(e);
    QCOMPARE(QByteArray::fromStdString(listed->json), QByteArray::fromStdString(entryJson(e).dump()));
    // 0xC3 opens a two-byte sequence, but 0x28 is a plain "(" and no continuation byte. The error
    // must come when the entry is built, before a listing could include it.
    e.notes = "fine, then \xc3\x28";
    QVERIFY_THROWS_EXCEPTION(tessaly::protocol::EnvelopeError, listedEntry(e));
}

QTEST_GUILESS_MAIN(TestRecordsJson)
#include "tst_records_json.moc"
