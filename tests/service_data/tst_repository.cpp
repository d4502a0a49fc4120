/*
 * Runs one suite of storage tests through the Repository interface, first on SQLite and then on
 * PostgreSQL, followed by a PostgreSQL test for lost connections. Before each test, init opens an
 * empty store and puts two users and one vault in it; cleanup closes the store before its
 * directory goes. Many tests list entries first so that the repository's cache is filled, change
 * something, and then compare the listing with the expected records. Some also reopen the store,
 * so that the answer has to come from the database. The main function owns the PostgreSQL cluster
 * and adds up the failures.
 */
#include "repo_fixture.h"
#include "service/domain/records_json.h"
#include "service/storage/data_key.h"
#include "service/storage/pg_repository.h"
#include "throwaway_postgres.h"

#include <atomic>
#include <protocol/json_text.h>
#include <thread>

using namespace tessaly::service;
using namespace fixture;
using namespace Qt::StringLiterals;
namespace fs = std::filesystem;

namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

QStringList names(const std::vector<EntryRecord>& entries) {
    QStringList out;
    for (const auto& e : entries) {
        out << q(e.name);
    }
    return out;
}

// A failing QCOMPARE returns from this helper, not from the test that called it; the failure is
// still recorded. The sizes are compared first so that the loop never indexes past the end of
// expected.
void compareEntries(const std::vector<EntryRecord>& actual, const std::vector<EntryRecord>& expected) {
    QCOMPARE(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        QCOMPARE(actual[i].id, expected[i].id);
        QCOMPARE(actual[i].vaultId, expected[i].vaultId);
        QCOMPARE(actual[i].name, expected[i].name);
        QCOMPARE(actual[i].username, expected[i].username);
        QCOMPARE(actual[i].password, expected[i].password);
        QCOMPARE(actual[i].url, expected[i].url);
        QCOMPARE(actual[i].notes, expected[i].notes);
        QCOMPARE(actual[i].createdAt, expected[i].createdAt);
    }
}

std::vector<EntryRecord> recordsOf(const EntryList& list) {
    std::vector<EntryRecord> out;
    for (const auto& entry : *list) {
        out.push_back(entry->record);
    }
    return out;
}

// A listed entry's text must follow its record through every change.
void compareListed(const EntryList& list, const std::vector<EntryRecord>& expected) {
    // The pointer is checked before recordsOf dereferences it. An empty vault is expected to give
    // a pointer to an empty list, not null.
    QVERIFY(list);
    compareEntries(recordsOf(list), expected);
    for (std::size_t i = 0; i < list->size(); ++i) {
        // The reference text is made from the expected record, not from the record held in the
        // list, so text left over from before a change is caught even when the record beside it is
        // up to date.
        QCOMPARE(q((*list)[i]->json), q(tessaly::protocol::toJsonText(entryJson(expected[i]))));
    }
}

} // namespace

// Every store behaves the same through the repository interface: the whole suite runs once on
// SQLite and once on a PostgreSQL database of its own.
class TestRepository : public QObject {
    Q_OBJECT

public:
    // Without a cluster, the suite runs on SQLite.
    explicit TestRepository(ThrowawayPostgres* postgres) : postgres_(postgres) {}

private:
    // Null selects SQLite throughout the class. Otherwise it points to the cluster owned by main,
    // which must outlive this object.
    ThrowawayPostgres* postgres_;
    // Stays empty until the first init on PostgreSQL, then names the one database that is emptied
    // and used again for the later tests.
    std::string database_;
    // Created in init and deleted in cleanup, so no file, including the data key, passes from one
    // test to the next.
    QTemporaryDir* dir_ = nullptr;
    std::unique_ptr<Repository> repo_;
    User owner_;
    User member_;
    VaultRecord vault_;

    fs::path dataDir() const { return fs::path(dir_->path().toStdString()) / "data"; }
    // Returns a new repository and leaves repo_ alone, so tests can also call it where they expect
    // opening to fail. On PostgreSQL the key file lies directly in the temporary directory; on
    // SQLite no path is given and the key is found in the data directory.
    std::unique_ptr<Repository> open() const {
        StoreOptions options;
        options.entryText = entryText;
        if (postgres_ == nullptr) {
            return openSqliteRepository(dataDir(), options);
        }
        options.dataKeyFile = fs::path(dir_->path().toStdString()) / "data.key";
        return openPostgresRepository(postgres_->settings(database_), options);
    }
    void reopen() {
        // The old repository is destroyed before the new one opens. A plain assignment would call
        // open() first and have both on the same store for a moment. The new object starts without
        // the old one's cache, so what it returns was really stored.
        repo_.reset();
        repo_ = open();
    }
    // Rows of `table` that belong to the vault, read past the repository.
    long long rowsOfVault(const std::string& table, const std::string& vaultId) const {
        if (postgres_ == nullptr) {
            RawDb raw(dataDir() / "tessaly.db");
            return raw.count("SELECT count(*) FROM " + table + " WHERE vault_id = ?", vaultId);
        }
        pg::Connection raw(postgres_->settings(database_));
        return raw
            .exec(("SELECT count(*) FROM " + table + " WHERE vault_id = $1").c_str(),
                  pg::Params().text(vaultId))
            .integer(0, 0);
    }

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void usersAreUniqueByEmail();
    void sessionsExpire();
    void knownDevicesAreRememberedAndForgotten();
    void vaultsAreUpdatedAndListedPerOwner();
    void switchingSharingOffRemovesTheSharePassword();
    void entriesKeepCreationOrderAndChange();
    void entriesOfOtherVaultsAreOutOfReach();
    void listingSeveralVaultsAnswersEveryId();
    void listingsStayTheSameAfterLaterChanges();
    void changedListsShareUnchangedEntries();
    void cachedEntriesMatchTheDatabase();
    void writesThatBreakReferencesFail();
    void valuesThatAreNotUtf8AreRefused_data();
    void valuesThatAreNotUtf8AreRefused();
    void deletingAVaultRemovesWhatBelongsToIt();
    void sharePasswordIsSetReplacedAndCleared();
    void membershipsListOldestJoinFirst();
    void joinOutcomes_data();
    void joinOutcomes();
    void concurrentJoinsConsumeThePasswordOnce();
    void concurrentReadsAndWritesKeepTheCacheTrue();
    void dataSurvivesReopening();
    void newerSchemaIsRefused();
    void anotherDataKeyIsRefused();
};

void TestRepository::initTestCase() {
    // Both runs report the same test names, so this line tells which store a result belongs to.
    qInfo("store: %s", postgres_ == nullptr ? "SQLite" : "PostgreSQL");
}

void TestRepository::init() {
    dir_ = new QTemporaryDir;
    QVERIFY(dir_->isValid());
    if (postgres_ != nullptr) {
        // The database is created once and then emptied before each test. Left-over rows would
        // make createUser return false for the fixed addresses below, and would not fit the new
        // temporary directory, which has no key file yet.
        if (database_.empty()) {
            database_ = postgres_->createDatabase();
        }
        postgres_->emptyDatabase(database_);
    }
    repo_ = open();
    owner_ = user("owner@example.org");
    member_ = user("member@example.org");
    QVERIFY(repo_->createUser(owner_));
    QVERIFY(repo_->createUser(member_));
    // Tests start from this state: owner_ has the one vault, which has no entries, and member_ has
    // not joined it.
    vault_ = vault(owner_.id, "Work");
    repo_->createVault(vault_);
}

void TestRepository::cleanup() {
    // The repository must go first because its files lie in the directory that the next line
    // removes. Qt runs cleanup after a failed test too.
    repo_.reset();
    delete dir_;
    dir_ = nullptr;
}

void TestRepository::usersAreUniqueByEmail() {
    auto again = user("owner@example.org");
    // A taken address is an expected outcome, reported by false and not by an exception. The
    // lookup by the new id shows that nothing of the refused user was stored.
    QVERIFY(!repo_->createUser(again));
    QVERIFY(!repo_->findUserById(again.id));

    const auto found = repo_->findUserByEmail("owner@example.org");
    QVERIFY(found);
    QCOMPARE(found->id, owner_.id);
    QCOMPARE(found->passwordHash, owner_.passwordHash);
    QCOMPARE(found->createdAt, owner_.createdAt);
    QCOMPARE(repo_->findUserById(member_.id)->email, std::string("member@example.org"));
    QVERIFY(!repo_->findUserByEmail("nobody@example.org"));
    // The quotes belong to the address being looked up. Were the value pasted into the SQL, the
    // condition would hold for every row and a user would be found.
    QVERIFY(!repo_->findUserByEmail("owner@example.org' OR '1'='1"));
}

void TestRepository::sessionsExpire() {
    repo_->createSession(Session{"hash-a", owner_.id, "device-1", 1000});
    repo_->createSession(Session{"hash-b", owner_.id, "device-2", 2000});
    // findSession is given no time, so it says nothing about expiry by itself; in this test a
    // session ends when deleteExpiredSessions or deleteSession removes it.
    const auto a = repo_->findSession("hash-a");
    QVERIFY(a);
    QCOMPARE(a->userId, owner_.id);
    QCOMPARE(a->deviceHash, std::string("device-1"));
    QCOMPARE(a->expiresAt, 1000);

    // A session whose expiry equals `now` is over.
    repo_->deleteExpiredSessions(1000);
    QVERIFY(!repo_->findSession("hash-a"));
    QVERIFY(repo_->findSession("hash-b"));
    repo_->deleteSession("hash-b");
    QVERIFY(!repo_->findSession("hash-b"));
}

void TestRepository::vaultsAreUpdatedAndListedPerOwner() {
    const auto second = vault(owner_.id, "Home");
    repo_->createVault(second);
    repo_->createVault(vault(member_.id, "Member's"));

    // updateVault takes a whole record but keeps the stored owner and creation time. The changed
    // values for those two are sent to show that they are ignored without an error.
    auto changed = vault_;
    changed.name = "Work 2";
    changed.icon = "vpn_key";
    changed.passwordHash = "$2b$10$abcdefghijklmnopqrstuu5Ry3UqOQ8lvy9YT5TaH1n0kzkVfLbPK";
    changed.share = true;
    changed.ownerId = member_.id; // not changeable
    changed.createdAt = 5;        // not changeable
    repo_->updateVault(changed);

    const auto found = repo_->findVault(vault_.id);
    QVERIFY(found);
    QCOMPARE(found->name, changed.name);
    QCOMPARE(found->icon, changed.icon);
    QCOMPARE(found->passwordHash, changed.passwordHash);
    QCOMPARE(found->share, true);
    QCOMPARE(found->ownerId, owner_.id);
    QCOMPARE(found->createdAt, vault_.createdAt);

    const auto owned = repo_->listOwnedVaults(owner_.id);
    QCOMPARE(owned.size(), std::size_t(2));
    QCOMPARE(owned[0].id, vault_.id);
    QCOMPARE(owned[1].id, second.id);
    // The count for member_ is 1, the vault created above. It would be 2 if the update had handed
    // vault_ over.
    QCOMPARE(repo_->listOwnedVaults(member_.id).size(), std::size_t(1));
    QVERIFY(repo_->listOwnedVaults("nobody").empty());
    QVERIFY(!repo_->findVault("nobody"));
}

void TestRepository::switchingSharingOffRemovesTheSharePassword() {
    auto v = vault_;
    v.share = true;
    repo_->updateVault(v);
    repo_->setSharePassword(v.id, SharePassword{"ABCDEFGHJKLM", 5000});
    // An update that leaves sharing on must keep the password. Only the step from shared to not
    // shared removes it, so renaming a vault does not spoil an invitation.
    v.name = "renamed while shared";
    repo_->updateVault(v);
    QVERIFY(repo_->findSharePassword(v.id));
    v.share = false;
    repo_->updateVault(v);
    QVERIFY(!repo_->findSharePassword(v.id));
}

void TestRepository::entriesKeepCreationOrderAndChange() {
    // Same creation time for all: the order is the order of insertion.
    const auto a = entry(vault_.id, "a");
    auto b = entry(vault_.id, "b");
    const auto c = entry(vault_.id, "c");
    // Inserted as b, a, c so that sorting by name would give a different order from the expected
    // one.
    repo_->addEntry(b);
    repo_->addEntry(a);
    repo_->addEntry(c);
    QCOMPARE(names(repo_->listEntries(vault_.id)),
             (QStringList{QStringLiteral("b"), QStringLiteral("a"), QStringLiteral("c")}));

    b.name = "b2";
    b.username = "new user";
    // Empty text is a valid value and must overwrite the old one, not be taken as "leave
    // unchanged".
    b.password = "";
    b.url = "";
    b.notes = "multi\nline \xe2\x9c\x93 notes";
    b.createdAt = 42; // not changeable
    repo_->updateEntry(b);
    auto stored = repo_->findEntry(vault_.id, b.id);
    QVERIFY(stored);
    // Puts back the creation time that the entry was added with, since the 42 sent above must not
    // have been stored.
    b.createdAt = 1700000000200;
    compareEntries({*stored}, {b});
    // An update keeps the entry's place in the list; b2 stays first although it was written last.
    QCOMPARE(names(repo_->listEntries(vault_.id)),
             (QStringList{QStringLiteral("b2"), QStringLiteral("a"), QStringLiteral("c")}));

    repo_->deleteEntry(vault_.id, a.id);
    QVERIFY(!repo_->findEntry(vault_.id, a.id));
    compareEntries(repo_->listEntries(vault_.id), {b, c});
}

void TestRepository::entriesOfOtherVaultsAreOutOfReach() {
    const auto other = vault(member_.id, "Other");
    repo_->createVault(other);
    auto e = entry(vault_.id, "mine");
    repo_->addEntry(e);

    // Entry calls match on vault id and entry id together. With the wrong vault, find returns
    // nothing, while delete and update do nothing and do not throw.
    QVERIFY(!repo_->findEntry(other.id, e.id));
    repo_->deleteEntry(other.id, e.id);
    auto moved = e;
    moved.vaultId = other.id;
    moved.password = "overwritten";
    // Carries the right entry id with the other vault's id. It must neither move the entry nor
    // change its password.
    repo_->updateEntry(moved);

    QVERIFY(repo_->listEntries(other.id).empty());
    compareEntries(repo_->listEntries(vault_.id), {e});
}

void TestRepository::listingSeveralVaultsAnswersEveryId() {
    const auto second = vault(owner_.id, "Second");
    repo_->createVault(second);
    const auto e1 = entry(vault_.id, "one");
    const auto e2 = entry(second.id, "two");
    const auto e3 = entry(vault_.id, "three");
    repo_->addEntry(e1);
    // Added between the two entries of the first vault, so the result has to be sorted out per
    // vault and still keep the order within each.
    repo_->addEntry(e2);
    repo_->addEntry(e3);

    // The result has one key per requested id. An unknown id gets a pointer to an empty list, so
    // callers can use at() and dereference without a check.
    const auto lists = repo_->listEntriesForVaults({vault_.id, second.id, "unknown"});
    QCOMPARE(lists.size(), std::size_t(3));
    compareListed(lists.at(vault_.id), {e1, e3});
    compareListed(lists.at(second.id), {e2});
    QVERIFY(lists.at("unknown")->empty());
    QVERIFY(repo_->listEntriesForVaults({}).empty());
}

void TestRepository::listingsStayTheSameAfterLaterChanges() {
    auto e = entry(vault_.id, "e");
    repo_->addEntry(e);
    // Copies the shared pointer out of the temporary map, which keeps the list alive. Later writes
    // must build a new list and not alter this one.
    const auto before = repo_->listEntriesForVaults({vault_.id}).at(vault_.id);
    auto changed = e;
    changed.password = "changed";
    repo_->updateEntry(changed);
    repo_->addEntry(entry(vault_.id, "f"));
    // A reader that holds a listing keeps what it read.
    compareListed(before, {e});
    QCOMPARE(repo_->listEntries(vault_.id).size(), std::size_t(2));
}

void TestRepository::changedListsShareUnchangedEntries() {
    // A change to one entry of a large vault must not copy the others.
    const auto a = entry(vault_.id, "a");
    auto b = entry(vault_.id, "b");
    repo_->addEntry(a);
    repo_->addEntry(b);
    const auto before = repo_->listEntriesForVaults({vault_.id}).at(vault_.id);
    b.notes = "changed";
    repo_->updateEntry(b);
    const auto c = entry(vault_.id, "c");
    repo_->addEntry(c);
    const auto after = repo_->listEntriesForVaults({vault_.id}).at(vault_.id);
    compareListed(after, {a, b, c});
    QVERIFY(after != before);
    // These lines compare pointers, not contents. Entry a must be the same object in both lists,
    // while the changed b must be a new one, because the old object still belongs to the earlier
    // listing.
    QVERIFY((*after)[0] == (*before)[0]);
    QVERIFY((*after)[1] != (*before)[1]);
    repo_->deleteEntry(vault_.id, b.id);
    const auto afterDelete = repo_->listEntriesForVaults({vault_.id}).at(vault_.id);
    compareListed(afterDelete, {a, c});
    // After b is deleted, c moves from index 2 to index 1 but is still the same object.
    QVERIFY((*afterDelete)[0] == (*after)[0] && (*afterDelete)[1] == (*after)[2]);
}

void TestRepository::cachedEntriesMatchTheDatabase() {
    // Every change made after a listing (which fills the cache) must read back the same after a
    // reopen (which reads the database alone).
    auto a = entry(vault_.id, "a");
    auto b = entry(vault_.id, "b");
    repo_->addEntry(a);
    repo_->addEntry(b);
    // The result is dropped on purpose; the call is there to fill the cache, so that the changes
    // below have to keep it up to date.
    repo_->listEntries(vault_.id);
    const auto c = entry(vault_.id, "c");
    repo_->addEntry(c);
    a.url = "https://changed.example";
    a.notes = "";
    repo_->updateEntry(a);
    repo_->deleteEntry(vault_.id, b.id);
    auto ghost = entry(vault_.id, "never added");
    // Updating or deleting an entry that was never added must do nothing. If the update put the
    // ghost into the cache, the cached list would differ from {a, c}.
    repo_->updateEntry(ghost);
    repo_->deleteEntry(vault_.id, ghost.id);

    const auto cached = repo_->listEntries(vault_.id);
    compareEntries(cached, {a, c});
    compareListed(repo_->listEntriesForVaults({vault_.id}).at(vault_.id), {a, c});
    compareEntries({*repo_->findEntry(vault_.id, a.id)}, {a});
    reopen();
    // The comparison is with the cached list itself, so order and every field must match what the
    // database holds.
    compareEntries(repo_->listEntries(vault_.id), cached);
}

void TestRepository::writesThatBreakReferencesFail() {
    // The vault, user or parent record named in these writes does not exist. The store must throw
    // and not keep a row that points to nothing.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, repo_->addEntry(entry("no such vault", "x")));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, repo_->createVault(vault("no such user", "x")));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, repo_->createSession(Session{"h", "no such user", "d", 1}));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                             repo_->setSharePassword("no such vault", SharePassword{"x", 1}));
    const auto e = entry(vault_.id, "e");
    repo_->addEntry(e);
    // Adding the same id twice is an error as well, not an update; the list below still holds the
    // entry once.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, repo_->addEntry(e));
    compareEntries(repo_->listEntries(vault_.id), {e});
}

void TestRepository::valuesThatAreNotUtf8AreRefused_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<bool>("cached");
    // Gives 5 fields times 2 cache states, 10 rows. The two states matter because a write may have
    // a cached list to keep in step or none at all.
    for (const char* field : {"name", "username", "password", "url", "notes"}) {
        QTest::addRow("%s, listed before", field) << QString::fromUtf8(field) << true;
        QTest::addRow("%s, not listed before", field) << QString::fromUtf8(field) << false;
    }
}

void TestRepository::valuesThatAreNotUtf8AreRefused() {
    // Such an entry could never be sent to anyone, and would make every listing of its vault fail.
    QFETCH(QString, field);
    QFETCH(bool, cached);
    const auto kept = entry(vault_.id, "kept");
    repo_->addEntry(kept);
    if (cached) {
        repo_->listEntries(vault_.id);
    }
    const auto spoil = [&](EntryRecord e) {
        // 0xE9 opens a three-byte sequence but is followed by a space, and 0xFF never occurs in
        // UTF-8.
        const std::string bad = "caf\xe9 \xff";
        if (field == u"name") {
            e.name = bad;
        } else if (field == u"username") {
            e.username = bad;
        } else if (field == u"password") {
            e.password = bad;
        } else if (field == u"url") {
            e.url = bad;
        } else {
            e.notes = bad;
        }
        return e;
    };
    // Both ways of writing an entry must refuse the bad value, a new entry as well as a change to
    // a stored one.
    QVERIFY_THROWS_EXCEPTION(tessaly::protocol::EnvelopeError,
                             repo_->addEntry(spoil(entry(vault_.id, "new"))));
    QVERIFY_THROWS_EXCEPTION(tessaly::protocol::EnvelopeError, repo_->updateEntry(spoil(kept)));
    // Checked before and after reopening: first that the refused writes did not reach the list
    // being served, then that they did not reach the database.
    compareListed(repo_->listEntriesForVaults({vault_.id}).at(vault_.id), {kept});
    reopen();
    compareListed(repo_->listEntriesForVaults({vault_.id}).at(vault_.id), {kept});
}

void TestRepository::deletingAVaultRemovesWhatBelongsToIt() {
    auto v = vault_;
    v.share = true;
    repo_->updateVault(v);
    const auto keep = vault(owner_.id, "Keep");
    repo_->createVault(keep);
    const auto kept = entry(keep.id, "kept");
    repo_->addEntry(kept);
    for (int i = 0; i < 3; ++i) {
        repo_->addEntry(entry(vault_.id, "e" + std::to_string(i)));
    }
    // Fills the cache so that deleteVault also has to drop the cached list; otherwise the deleted
    // entries would still be returned below.
    repo_->listEntries(vault_.id);
    repo_->setSharePassword(vault_.id, SharePassword{"PASSWORD2345", 10000});
    QCOMPARE(repo_->joinVault(vault_.id, "PASSWORD2345", 1, membership(vault_.id, member_.id)),
             JoinOutcome::Joined);
    // Joining used up the first password, so a second one is set to give the deletion a row to
    // remove in share_passwords.
    repo_->setSharePassword(vault_.id, SharePassword{"PASSWORD6789", 10000});

    repo_->deleteVault(vault_.id);

    QVERIFY(!repo_->findVault(vault_.id));
    QVERIFY(repo_->listEntries(vault_.id).empty());
    QVERIFY(!repo_->findMembership(vault_.id, member_.id));
    QVERIFY(repo_->listMemberships(member_.id).empty());
    QVERIFY(!repo_->findSharePassword(vault_.id));
    compareEntries(repo_->listEntries(keep.id), {kept});
    repo_.reset();
    // Counts rows in the tables directly, because rows left without a vault might not show through
    // the repository's own queries.
    for (const char* table : {"entries", "memberships", "share_passwords"}) {
        QCOMPARE(rowsOfVault(table, vault_.id), 0);
    }
    // Shows that the deletion stopped at the one vault, and that the count does find rows where
    // there are some.
    QCOMPARE(rowsOfVault("entries", keep.id), 1);
}

void TestRepository::sharePasswordIsSetReplacedAndCleared() {
    QVERIFY(!repo_->findSharePassword(vault_.id));
    repo_->setSharePassword(vault_.id, SharePassword{"FIRSTpass234", 1000});
    // A vault has at most one share password; setting another replaces both the value and the
    // expiry.
    repo_->setSharePassword(vault_.id, SharePassword{"SECONDpass56", 2000});
    const auto found = repo_->findSharePassword(vault_.id);
    QVERIFY(found);
    QCOMPARE(found->value, std::string("SECONDpass56"));
    QCOMPARE(found->expiresAt, 2000);
    repo_->clearSharePassword(vault_.id);
    QVERIFY(!repo_->findSharePassword(vault_.id));
}

void TestRepository::membershipsListOldestJoinFirst() {
    auto first = vault(owner_.id, "First");
    auto second = vault(owner_.id, "Second");
    first.share = second.share = true;
    repo_->createVault(first);
    repo_->createVault(second);
    // The vaults are created first, second but joined second, first, so listing by vault creation
    // would give the wrong order.
    repo_->setSharePassword(second.id, SharePassword{"p2", 100});
    repo_->setSharePassword(first.id, SharePassword{"p1", 100});
    auto m2 = membership(second.id, member_.id);
    m2.icon = "wifi_lock";
    m2.passwordHash = "$2b$10$own";
    auto m1 = membership(first.id, member_.id);
    QCOMPARE(repo_->joinVault(second.id, "p2", 1, m2), JoinOutcome::Joined);
    QCOMPARE(repo_->joinVault(first.id, "p1", 2, m1), JoinOutcome::Joined);

    const auto list = repo_->listMemberships(member_.id);
    QCOMPARE(list.size(), std::size_t(2));
    QCOMPARE(list[0].first.id, m2.id);
    QCOMPARE(list[0].first.icon, std::string("wifi_lock"));
    QCOMPARE(list[0].first.passwordHash, std::string("$2b$10$own"));
    // The join time read back is the one in the membership record passed to joinVault.
    QCOMPARE(list[0].first.joinedAt, m2.joinedAt);
    QCOMPARE(list[0].second.id, second.id);
    QCOMPARE(list[0].second.name, std::string("Second"));
    QCOMPARE(list[0].second.ownerId, owner_.id);
    QCOMPARE(list[1].first.id, m1.id);
    QCOMPARE(list[1].second.id, first.id);
    // Owning a vault is not a membership: the owner has no such record, although joinOutcomes
    // expects AlreadyMember when the owner tries to join.
    QVERIFY(repo_->listMemberships(owner_.id).empty());
    const auto found = repo_->findMembership(second.id, member_.id);
    QVERIFY(found);
    QCOMPARE(found->id, m2.id);
    QVERIFY(!repo_->findMembership(second.id, owner_.id));
}

void TestRepository::joinOutcomes_data() {
    QTest::addColumn<QByteArray>("situation");
    QTest::addColumn<QByteArray>("typed");
    QTest::addColumn<qint64>("now");
    QTest::addColumn<int>("outcome");
    // Says whether the share password must still be stored after the attempt. Only a successful
    // join uses it up; a wrong, late or needless attempt leaves it.
    QTest::addColumn<bool>("passwordLeft");

    // The outcome column holds int, so the enum values are converted here, and joinOutcomes
    // converts the actual result in the same way.
    const auto joined = int(JoinOutcome::Joined);
    const auto wrong = int(JoinOutcome::WrongSharePassword);
    const auto member = int(JoinOutcome::AlreadyMember);
    // The share password is "Share2345678", expiring at 10000.
    QTest::newRow("joined") << QByteArray("shared") << QByteArray("Share2345678") << qint64(9999) << joined
                            << false;
    QTest::newRow("wrong password") << QByteArray("shared") << QByteArray("Share2345679") << qint64(10)
                                    << wrong << true;
    QTest::newRow("other case") << QByteArray("shared") << QByteArray("share2345678") << qint64(10) << wrong
                                << true;
    QTest::newRow("prefix") << QByteArray("shared") << QByteArray("Share234567") << qint64(10) << wrong
                            << true;
    QTest::newRow("empty") << QByteArray("shared") << QByteArray("") << qint64(10) << wrong << true;
    // The password is valid while now is less than the expiry: 9999 still joins in the first row,
    // 10000 is too late. An expired password is refused like a wrong one but stays stored.
    QTest::newRow("expired at the instant")
        << QByteArray("shared") << QByteArray("Share2345678") << qint64(10000) << wrong << true;
    QTest::newRow("expired") << QByteArray("shared") << QByteArray("Share2345678") << qint64(20000) << wrong
                             << true;
    // The third user's join has already used the password, so none is left even though this
    // attempt fails.
    QTest::newRow("reused") << QByteArray("used") << QByteArray("Share2345678") << qint64(10) << wrong
                            << false;
    QTest::newRow("already member") << QByteArray("member") << QByteArray("Share2345678") << qint64(10)
                                    << member << true;
    QTest::newRow("owner") << QByteArray("owner") << QByteArray("Share2345678") << qint64(10) << member
                           << true;
    QTest::newRow("unknown vault") << QByteArray("unknown") << QByteArray("Share2345678") << qint64(10)
                                   << wrong << true;
}

void TestRepository::joinOutcomes() {
    QFETCH(QByteArray, situation);
    QFETCH(QByteArray, typed);
    QFETCH(qint64, now);
    QFETCH(int, outcome);
    QFETCH(bool, passwordLeft);

    auto v = vault_;
    v.share = true;
    repo_->updateVault(v);
    repo_->setSharePassword(v.id, SharePassword{"Share2345678", 10000});
    auto joiner = member_;
    std::string vaultId = v.id;
    if (situation == "used") {
        auto third = user("third@example.org");
        QVERIFY(repo_->createUser(third));
        QCOMPARE(repo_->joinVault(v.id, "Share2345678", 5, membership(v.id, third.id)), JoinOutcome::Joined);
    } else if (situation == "member") {
        // The member joins with an earlier password because joining uses it up. A new one is then
        // set, so the tested attempt has a valid password to leave alone.
        repo_->setSharePassword(v.id, SharePassword{"Earlier23456", 10000});
        QCOMPARE(repo_->joinVault(v.id, "Earlier23456", 5, membership(v.id, member_.id)),
                 JoinOutcome::Joined);
        repo_->setSharePassword(v.id, SharePassword{"Share2345678", 10000});
    } else if (situation == "owner") {
        joiner = owner_;
    } else if (situation == "unknown") {
        // Only the id passed to joinVault changes. The checks below still look at the real vault,
        // whose password must remain.
        vaultId = newUuid();
    }
    // Taken after the setup and before the attempt. It is true only for the "member" row, since an
    // owner has no membership record.
    const bool wasMember = repo_->findMembership(v.id, joiner.id).has_value();

    auto m = membership(v.id, joiner.id);
    m.icon = "school_outlined";
    QCOMPARE(int(repo_->joinVault(vaultId, typed.toStdString(), now, m)), outcome);

    QCOMPARE(repo_->findSharePassword(v.id).has_value(), passwordLeft);
    const auto found = repo_->findMembership(v.id, joiner.id);
    if (outcome == int(JoinOutcome::Joined)) {
        QVERIFY(found);
        QCOMPARE(found->id, m.id);
        QCOMPARE(found->icon, std::string("school_outlined"));
    } else {
        QCOMPARE(found.has_value(), wasMember);
        // A refused attempt must not replace an existing membership; the new record's id must not
        // appear.
        QVERIFY(!found || found->id != m.id);
    }
}

void TestRepository::concurrentJoinsConsumeThePasswordOnce() {
    auto v = vault_;
    v.share = true;
    repo_->updateVault(v);
    repo_->setSharePassword(v.id, SharePassword{"RaceRace2345", 10000});
    std::vector<User> joiners;
    for (int i = 0; i < 8; ++i) {
        joiners.push_back(user("racer" + std::to_string(i) + "@example.org"));
        QVERIFY(repo_->createUser(joiners.back()));
    }
    std::atomic<int> joined{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (const auto& u : joiners) {
        // The id is copied into the thread, while the other names are captured by reference. That
        // works because the threads are joined before those variables go out of scope.
        threads.emplace_back([&, id = u.id] {
            const auto outcome = repo_->joinVault(v.id, "RaceRace2345", 1, membership(v.id, id));
            (outcome == JoinOutcome::Joined ? joined : refused)++;
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // Checking the password, using it up and adding the membership must act as one step. If two
    // threads could pass the check before either used it up, more than one would join.
    QCOMPARE(joined.load(), 1);
    QCOMPARE(refused.load(), 7);
    // Counts the stored memberships as well, so a result that does not agree with the data is
    // noticed.
    int members = 0;
    for (const auto& u : joiners) {
        members += repo_->findMembership(v.id, u.id).has_value() ? 1 : 0;
    }
    QCOMPARE(members, 1);
}

void TestRepository::concurrentReadsAndWritesKeepTheCacheTrue() {
    // Listings fill the cache while writers change the same vaults; afterwards the cached view
    // must equal what a fresh open reads from the database.
    std::vector<std::string> vaultIds{vault_.id};
    for (int i = 0; i < 3; ++i) {
        const auto v = vault(owner_.id, "v" + std::to_string(i));
        repo_->createVault(v);
        vaultIds.push_back(v.id);
    }
    std::atomic<bool> writing{true};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (writing) {
                for (const auto& [id, list] : repo_->listEntriesForVaults(vaultIds)) {
                    if (!list->empty()) {
                        // The entry may have been deleted since the listing, so finding nothing is
                        // fine. The call is there to read during the writes, and its result is not
                        // checked.
                        repo_->findEntry(id, list->back()->record.id);
                    }
                }
            }
        });
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
        // w is copied because the loop variable changes while the thread runs.
        writers.emplace_back([&, w] {
            for (int i = 0; i < 60; ++i) {
                // The writers start one vault apart but go through the same four vaults, so each
                // vault is changed by both, 15 times by each.
                const auto& vaultId = vaultIds[std::size_t(i + w) % vaultIds.size()];
                auto e = entry(vaultId, "w" + std::to_string(w) + "-" + std::to_string(i));
                repo_->addEntry(e);
                e.password = "changed " + std::to_string(i);
                repo_->updateEntry(e);
                if (i % 3 == 0) {
                    repo_->deleteEntry(vaultId, e.id);
                }
            }
        });
    }
    for (auto& t : writers) {
        t.join();
    }
    // Must come after the writers are joined, so that reads overlap all writes, and before the
    // readers are joined, because they loop until it is false.
    writing = false;
    for (auto& t : readers) {
        t.join();
    }
    const auto cached = repo_->listEntriesForVaults(vaultIds);
    reopen();
    const auto stored = repo_->listEntriesForVaults(vaultIds);
    std::size_t total = 0;
    for (const auto& id : vaultIds) {
        // Entries are compared by position, so the cached order must match the stored order even
        // where two writers added to the same vault.
        compareListed(cached.at(id), recordsOf(stored.at(id)));
        total += stored.at(id)->size();
    }
    // Each writer adds 60 entries and deletes those with i divisible by 3, which are 20. That
    // leaves 2 * 40 = 80, so a write lost from both cache and database is noticed too.
    QCOMPARE(total, std::size_t(2 * 60 - 2 * 20));
}

void TestRepository::dataSurvivesReopening() {
    const auto e = entry(vault_.id, "persisted");
    repo_->addEntry(e);
    repo_->createSession(Session{"token-hash", owner_.id, "device", 99});
    repo_->setSharePassword(vault_.id, SharePassword{"Persist23456", 77});
    // From here the answers come from a new repository object, with one check for each kind of
    // record written before.
    reopen();
    QCOMPARE(repo_->findUserByEmail("owner@example.org")->id, owner_.id);
    QCOMPARE(repo_->findVault(vault_.id)->name, vault_.name);
    QCOMPARE(repo_->findSession("token-hash")->userId, owner_.id);
    compareEntries(repo_->listEntries(vault_.id), {e});
    QCOMPARE(repo_->findSharePassword(vault_.id)->value, std::string("Persist23456"));
}

void TestRepository::newerSchemaIsRefused() {
    repo_.reset();
    // The stores keep their schema version in different places: SQLite in its user_version number,
    // PostgreSQL as rows in schema_migrations. Passing false undoes the change, and the raw
    // connection closes when the lambda returns.
    const auto setVersion = [&](bool newer) {
        if (postgres_ == nullptr) {
            RawDb raw(dataDir() / "tessaly.db");
            raw.script("PRAGMA user_version = " +
                       std::to_string(newer ? 99 : detail::schemaMigrations().size()));
            return;
        }
        pg::Connection raw(postgres_->settings(database_));
        raw.exec(newer ? "INSERT INTO schema_migrations (version) VALUES (99)"
                       : "DELETE FROM schema_migrations WHERE version = 99");
    };
    setVersion(true);
    const QString message = errorOf([&] { open(); });
    setVersion(false);
    QVERIFY2(message.contains(u"schema version 99"_s), qPrintable(message));
    // With the version put back, the store opens again, so the refused attempt did no harm to the
    // database.
    QVERIFY(open());
}

void TestRepository::anotherDataKeyIsRefused() {
    repo_.reset();
    const fs::path keyFile =
        postgres_ == nullptr ? dataDir() / "data.key" : fs::path(dir_->path().toStdString()) / "data.key";
    // Puts a new key at the path where open() looks for it. The database still belongs to the old
    // key, and opening must report that instead of going on with data it cannot read.
    fs::remove(keyFile);
    DataKey::create(keyFile);
    const QString message = errorOf([&] { open(); });
    QVERIFY2(message.contains(u"does not belong to this database"_s), qPrintable(message));
}

void TestRepository::knownDevicesAreRememberedAndForgotten() {
    // The third argument is the time the device was seen, the fourth a limit: the account's
    // devices last seen before it are forgotten. A limit of 0 forgets none here.
    repo_->rememberDevice(owner_.id, "laptop", 1000, 0);
    // The last argument is the earliest sighting that still counts. Seen at 1000, the laptop is
    // known for 1000 but not for 1001.
    QVERIFY(repo_->isKnownDevice(owner_.id, "laptop", 1000));
    QVERIFY(!repo_->isKnownDevice(owner_.id, "laptop", 1001)); // not seen since
    QVERIFY(!repo_->isKnownDevice(owner_.id, "phone", 0));
    QVERIFY(!repo_->isKnownDevice(member_.id, "laptop", 0)); // per account
    // Seen again: known from then on.
    repo_->rememberDevice(owner_.id, "laptop", 3000, 0);
    QVERIFY(repo_->isKnownDevice(owner_.id, "laptop", 2000));
    // Remembering one forgets the account's devices unseen for too long, and only those.
    repo_->rememberDevice(member_.id, "old", 100, 0);
    repo_->rememberDevice(owner_.id, "phone", 9000, 5000);
    // The laptop was last seen at 3000, before the limit of 5000, so it is gone even when any
    // sighting would count. The other account's device, seen at 100, stays because the limit
    // applies to one account.
    QVERIFY(!repo_->isKnownDevice(owner_.id, "laptop", 0));
    QVERIFY(repo_->isKnownDevice(owner_.id, "phone", 9000));
    QVERIFY(repo_->isKnownDevice(member_.id, "old", 0));
    reopen();
    QVERIFY(repo_->isKnownDevice(owner_.id, "phone", 9000));
}

// What only a store reached over the network meets: its connections ended under it, as a
// restarted or failed-over database ends them.
class TestPostgresConnections : public QObject {
    Q_OBJECT

public:
    explicit TestPostgresConnections(ThrowawayPostgres& postgres) : postgres_(postgres) {}

private Q_SLOTS:
    void endedConnectionsAreMadeAgain();

private:
    ThrowawayPostgres& postgres_;
};

// Opens several connections by writing in parallel, ends them from outside, and writes in parallel
// again. The repository must replace them without an error reaching its callers.
void TestPostgresConnections::endedConnectionsAreMadeAgain() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string database = postgres_.createDatabase();
    StoreOptions options;
    options.entryText = entryText;
    options.dataKeyFile = fs::path(dir.path().toStdString()) / "data.key";
    // Declared after dir, so it is destroyed first, while the directory with its key file still
    // exists.
    const auto repo = openPostgresRepository(postgres_.settings(database), options);
    const auto owner = user("owner@example.org");
    QVERIFY(repo->createUser(owner));
    const auto v = vault(owner.id, "Work");
    repo->createVault(v);
    // Writers at once, so that the pool holds several connections, each of them ended below.
    std::atomic<int> failures{0};
    const auto addInParallel = [&](const std::string& prefix) {
        std::vector<std::thread> writers;
        for (int w = 0; w < 4; ++w) {
            writers.emplace_back([&, w] {
                // An exception that left a thread would end the whole program, so it is caught and
                // counted here.
                try {
                    repo->addEntry(entry(v.id, prefix + std::to_string(w)));
                } catch (const std::exception&) {
                    ++failures;
                }
            });
        }
        for (auto& t : writers) {
            t.join();
        }
    };
    addInParallel("before");
    repo->listEntries(v.id);
    postgres_.dropConnections(database);
    addInParallel("after");
    QCOMPARE(failures.load(), 0);
    QVERIFY(repo->findUserById(owner.id));
    // 4 entries from before and 4 from after. Fewer would mean a lost write, more a write that was
    // repeated after it had taken effect.
    QCOMPARE(repo->listEntries(v.id).size(), std::size_t(8));
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // One cluster for the whole run: starting one takes longer than all the cases on it.
    ThrowawayPostgres postgres;
    TestRepository onSqlite(nullptr);
    // SQLite goes first, so its results are reported even when no cluster can be started. qExec
    // returns the number of failed tests.
    int failed = QTest::qExec(&onSqlite, argc, argv);
    if (!postgres.error().isEmpty()) {
        qCritical("FAIL: the PostgreSQL half of the suite cannot run: %s", qPrintable(postgres.error()));
        // A missing cluster counts as a failure: the result is at least 1, so a run that covered
        // only SQLite does not pass.
        return failed + 1;
    }
    // Both PostgreSQL suites are declared after the cluster they refer to, so they are destroyed
    // before it.
    TestRepository onPostgres(&postgres);
    failed += QTest::qExec(&onPostgres, argc, argv);
    TestPostgresConnections connections(postgres);
    failed += QTest::qExec(&connections, argc, argv);
    return failed;
}

#include "tst_repository.moc"
