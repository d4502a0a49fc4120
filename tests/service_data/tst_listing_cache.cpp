/*
 * Tests a cache that keeps one finished listing text per user, together with the source it was
 * made from. A lookup succeeds only when both the user and the source match, so a changed vault or
 * another entry list makes the text count as absent. The budgets are small round numbers and only
 * the texts' sizes count towards them, so each eviction can be worked out by hand.
 */
#include "service/domain/listing_cache.h"

#include <QtTest>

using namespace tessaly::service;

namespace {

// The vault's id and owner are fixed, so two sources differ only by the vault name and by which
// entry list they hold.
ListingCache::Source source(const std::string& vaultName, EntryList entries) {
    VaultRecord vault;
    vault.id = "v1";
    vault.ownerId = "u1";
    vault.name = vaultName;
    return ListingCache::Source{{vault}, {}, {std::move(entries)}};
}

// Each call makes a new empty list. Tests that want a matching source have to share one pointer,
// as lists from two calls are equal in content but not the same.
EntryList entries() {
    return std::make_shared<const std::vector<ListedEntryPtr>>();
}

std::shared_ptr<const std::string> text(std::size_t size) {
    return std::make_shared<const std::string>(size, 'x');
}

} // namespace

class TestListingCache : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void keptForTheSameUserAndSource();
    void leastRecentlyUsedGoesFirst();
    void tooLargeOrNoRoomKeepsNothing();
};

void TestListingCache::keptForTheSameUserAndSource() {
    ListingCache cache(1000);
    const EntryList list = entries();
    const auto made = text(10);
    QVERIFY(!cache.find("u1", source("Vault", list)));
    cache.put("u1", source("Vault", list), made);
    // Compares the pointers, so the cache has to hand back the very text it was given, not an
    // equal copy.
    QVERIFY(cache.find("u1", source("Vault", list)) == made);
    QVERIFY(!cache.find("u2", source("Vault", list)));
    QVERIFY(!cache.find("u1", source("Renamed", list)));
    // An equal but other list is another list: lists are told apart by identity.
    QVERIFY(!cache.find("u1", source("Vault", entries())));
    QVERIFY(!cache.find("u1", ListingCache::Source{}));
    // A new text replaces the user's old one.
    const auto remade = text(12);
    cache.put("u1", source("Renamed", list), remade);
    QVERIFY(!cache.find("u1", source("Vault", list)));
    QVERIFY(cache.find("u1", source("Renamed", list)) == remade);
}

void TestListingCache::leastRecentlyUsedGoesFirst() {
    ListingCache cache(100);
    const EntryList list = entries();
    cache.put("a", source("A", list), text(50));
    cache.put("b", source("B", list), text(30));
    QVERIFY(cache.find("a", source("A", list))); // a is now the more recent
    // 50 + 30 + 30 is 110, over the budget of 100. Dropping b, now the least recently used, brings
    // it to 80.
    cache.put("c", source("C", list), text(30));
    QVERIFY(!cache.find("b", source("B", list)));
    QVERIFY(cache.find("a", source("A", list)));
    QVERIFY(cache.find("c", source("C", list)));
    // Replacing a's text frees its old size first: 70 + 30 fits.
    cache.put("a", source("A", list), text(70));
    QVERIFY(cache.find("a", source("A", list)));
    QVERIFY(cache.find("c", source("C", list)));
    // The cache is exactly full, and c was looked up after a, so the one byte more costs a its
    // place and not c.
    cache.put("d", source("D", list), text(1));
    QVERIFY(!cache.find("a", source("A", list)));
    QVERIFY(cache.find("c", source("C", list)));
    QVERIFY(cache.find("d", source("D", list)));
}

void TestListingCache::tooLargeOrNoRoomKeepsNothing() {
    const EntryList list = entries();
    // With a budget of 0 even a single byte is too much, which in effect turns the cache off.
    ListingCache none(0);
    none.put("a", source("A", list), text(1));
    QVERIFY(!none.find("a", source("A", list)));

    ListingCache cache(100);
    cache.put("a", source("A", list), text(60));
    // One byte over the whole budget. It has to be turned away before anything is evicted, or a
    // would be lost for a text that cannot fit.
    cache.put("big", source("Big", list), text(101));
    QVERIFY(!cache.find("big", source("Big", list)));
    QVERIFY(cache.find("a", source("A", list)));
    // A text too large for the cache drops the user's older one, which is out of date anyway.
    cache.put("a", source("A2", list), text(101));
    QVERIFY(!cache.find("a", source("A", list)));
    QVERIFY(!cache.find("a", source("A2", list)));
}

QTEST_GUILESS_MAIN(TestListingCache)
#include "tst_listing_cache.moc"
