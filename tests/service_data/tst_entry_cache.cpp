#include "service/storage/entry_cache.h"

#include <memory>
#include <QTest>
#include <string>
#include <vector>

using namespace tessaly::service;

namespace {

// A list of `count` entries whose notes hold `notesBytes` bytes each.
EntryList listOf(std::size_t count, std::size_t notesBytes) {
    auto list = std::make_shared<std::vector<ListedEntryPtr>>();
    for (std::size_t i = 0; i < count; ++i) {
        ListedEntry entry;
        entry.record.id = "entry-" + std::to_string(i);
        entry.record.notes = std::string(notesBytes, 'n');
        entry.json = "{\"notes\":\"" + entry.record.notes + "\"}";
        list->push_back(std::make_shared<const ListedEntry>(std::move(entry)));
    }
    return list;
}

} // namespace

// The decrypted entry lists kept for listings: bounded by bytes, not by count.
class TestEntryCache : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void stayWithinItsBytes();
    void readListsGetASecondChance();
    void listLargerThanTheBudgetIsNotKept();
};

void TestEntryCache::stayWithinItsBytes() {
    const std::size_t oneList = 100 * 1024; // ten entries of 10 KiB notes (twice: text and JSON)
    EntryCache cache(5 * oneList);
    const EntryList sample = listOf(10, 5 * 1024);
    std::size_t sampleBytes = 0;
    for (const auto& entry : *sample)
        sampleBytes += EntryCache::footprint(*entry);
    QVERIFY(sampleBytes > 10 * 10 * 1024);
    for (int v = 0; v < 20; ++v) {
        cache.put("vault-" + std::to_string(v), listOf(10, 5 * 1024));
        QVERIFY(cache.bytes() <= cache.maxBytes());
    }
    // The ones put last are there; the first ones made room for them.
    QVERIFY(cache.find("vault-19"));
    QVERIFY(!cache.find("vault-0"));
    // Putting a vault's list again replaces the old one instead of adding to it.
    const std::size_t before = cache.bytes();
    cache.put("vault-19", listOf(10, 5 * 1024));
    QCOMPARE(cache.bytes(), before);
    cache.erase("vault-19");
    QVERIFY(cache.bytes() < before);
    QVERIFY(!cache.find("vault-19"));
}

void TestEntryCache::readListsGetASecondChance() {
    const EntryList probe = listOf(4, 1024);
    EntryCache measure(1 << 30);
    measure.put("x", probe);
    const std::size_t oneList = measure.bytes();
    EntryCache cache(3 * oneList);
    cache.put("a", listOf(4, 1024));
    cache.put("b", listOf(4, 1024));
    cache.put("c", listOf(4, 1024));
    QVERIFY(cache.find("a")); // read since it was put: kept over b, put later but never read
    cache.put("d", listOf(4, 1024));
    QVERIFY(cache.find("a"));
    QVERIFY(!cache.find("b"));
    QVERIFY(cache.find("c"));
    QVERIFY(cache.find("d"));
}

void TestEntryCache::listLargerThanTheBudgetIsNotKept() {
    EntryCache cache(64 * 1024);
    cache.put("small", listOf(2, 100));
    cache.put("huge", listOf(4, 64 * 1024));
    QVERIFY(!cache.find("huge"));
    // Nothing was thrown out for it.
    QVERIFY(cache.find("small"));
    QVERIFY(cache.bytes() <= cache.maxBytes());
}

QTEST_GUILESS_MAIN(TestEntryCache)
#include "tst_entry_cache.moc"
