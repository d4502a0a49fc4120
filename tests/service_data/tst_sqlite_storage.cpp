/*
 * Checks the SQLite store through the files it leaves behind. Most tests open the store in a fresh
 * temporary folder, fill it, close it by destroying the repository, change the database through
 * RawDb or the key file through filesystem calls, then open the store again and see what it
 * accepts. Closing in between matters, because a folder that is still open refuses a second open.
 * Refusals are recognised by words in the message errorOf returns, so changing those error texts
 * changes what passes here.
 */
#include "repo_fixture.h"
#include "service/storage/data_key.h"

#include <span>
#include <sys/stat.h>

using namespace tessaly::service;
using namespace fixture;
namespace fs = std::filesystem;

namespace {

// The mask drops the file type and keeps the permission bits, so a regular file's 0100600 becomes
// 0600. A failed stat gives 0, which makes a missing file fail the comparison with 0600 or 0700.
mode_t modeOf(const fs::path& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : mode_t(0);
}

} // namespace

// What the store leaves on disk: files and their modes, schema versions, sealed values, the key.
class TestSqliteStorage : public QObject {
    Q_OBJECT

private:
    // QtTest runs all test functions on one object, so the folder is made in init() and deleted in
    // cleanup() to keep each test's files apart.
    QTemporaryDir* tmp_ = nullptr;
    // Only a path after init(): the folder itself is made by the first open, or by the test that
    // needs it earlier.
    fs::path dir_;
    // The two ids are filled by openWithVault() and not reset between tests. A test that opens the
    // store another way has to set the ones it uses.
    std::string userId_;
    std::string vaultId_;

    // Opens the store and gives it one user and one vault.
    std::unique_ptr<Repository> openWithVault() {
        // The vault carries its owner's id, so the user is stored first. The ids are kept in the
        // fixture because tests use them after this repository is closed and another one opened.
        auto repo = openSqliteRepository(dir_);
        const auto u = user("owner@example.org");
        repo->createUser(u);
        const auto v = vault(u.id, "Vault");
        repo->createVault(v);
        userId_ = u.id;
        vaultId_ = v.id;
        return repo;
    }

private Q_SLOTS:
    void init();
    void cleanup();

    void createsPrivateFilesInWalMode();
    void schemaVersionIsSetOnceAndKept();
    void newerSchemaIsRefused();
    void failedMigrationLeavesTheOldSchema();
    void upgradeCountsTheEntriesAlreadyStored();
    void secondServiceOnTheSameFolderIsRefused();
    void databaseHoldsNoEntrySecretInClear();
    // QtTest pairs this slot with the next one by its _data suffix and runs the test once per row,
    // with init() and cleanup() around each row.
    void tamperedValuesAreNotRead_data();
    void tamperedValuesAreNotRead();
    void tamperedSharePasswordIsNotRead();
    void unsafeKeyFileIsRefused();
    void missingKeyIsRefusedNotReplaced();
    void foreignKeyIsRefused();
    void dataKeyKeptOutsideTheFolder();
};

void TestSqliteStorage::init() {
    tmp_ = new QTemporaryDir;
    QVERIFY(tmp_->isValid());
    // "data" does not exist yet, so the store has to create it and choose its mode itself.
    dir_ = fs::path(tmp_->path().toStdString()) / "data";
}

void TestSqliteStorage::cleanup() {
    // Deleting the QTemporaryDir removes the folder with all its contents. Repositories are locals
    // of the test functions, so they are already closed by now.
    delete tmp_;
    tmp_ = nullptr;
}

void TestSqliteStorage::createsPrivateFilesInWalMode() {
    // The repository stays open for the whole test, since SQLite normally removes the write-ahead
    // log when the last connection closes.
    auto repo = openWithVault();
    QCOMPARE(modeOf(dir_), mode_t(0700));
    QCOMPARE(modeOf(dir_ / "data.key"), mode_t(0600));
    QCOMPARE(fs::file_size(dir_ / "data.key"), std::uintmax_t(32));
    QCOMPARE(modeOf(dir_ / "tessaly.db"), mode_t(0600));
    QVERIFY(fs::exists(dir_ / "tessaly.db-wal"));
    QCOMPARE(modeOf(dir_ / "tessaly.db-wal"), mode_t(0600));
    // WAL mode is recorded in the database file, so a separate connection reports it too.
    RawDb raw(dir_ / "tessaly.db");
    QCOMPARE(raw.scalar("PRAGMA journal_mode"), std::string("wal"));
}

void TestSqliteStorage::schemaVersionIsSetOnceAndKept() {
    const auto latest = detail::schemaMigrations().back().version;
    // Versions count up from 1 without gaps, so the last one equals the number of migrations:
    // three migrations end at version 3.
    QCOMPARE(latest, int(detail::schemaMigrations().size()));
    {
        auto repo = openWithVault();
        repo->addEntry(entry(vaultId_, "kept"));
    }
    {
        RawDb raw(dir_ / "tessaly.db");
        QCOMPARE(raw.count("PRAGMA user_version"), latest);
        for (const char* table :
             {"users", "sessions", "vaults", "entries", "memberships", "share_passwords"}) {
            QCOMPARE(raw.count("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = ?", table),
                     1);
        }
    }
    // A second open finds the schema current: re-running version 1 would fail on its existing
    // tables, and would not keep the entry.
    auto repo = openSqliteRepository(dir_);
    QCOMPARE(repo->listEntries(vaultId_).size(), std::size_t(1));
    // Closed first, so that the version is read from what the second open left on disk.
    repo.reset();
    QCOMPARE(RawDb(dir_ / "tessaly.db").count("PRAGMA user_version"), latest);
}

void TestSqliteStorage::newerSchemaIsRefused() {
    // Creates a current, empty database and closes it at once, which leaves a file to mark as
    // newer.
    openSqliteRepository(dir_).reset();
    // 99 only has to lie above the last known migration, so this test holds while there are fewer
    // than 99 of them.
    RawDb(dir_ / "tessaly.db").exec("PRAGMA user_version = 99");
    const QString message = errorOf([&] { openSqliteRepository(dir_); });
    QVERIFY2(message.contains(QStringLiteral("schema version 99")), qPrintable(message));
}

void TestSqliteStorage::failedMigrationLeavesTheOldSchema() {
    {
        auto repo = openWithVault();
        repo->addEntry(entry(vaultId_, "from the current version"));
    }
    const auto current = detail::schemaMigrations();
    const int next = current.back().version + 1;
    // The next version fails after its first statement: nothing of it may stay.
    std::vector<detail::Migration> broken(current.begin(), current.end());
    // CREATE TABLE succeeds, then ALTER TABLE fails because a NOT NULL column needs a default. The
    // entry stored above matters here: SQLite can accept such a column on an empty table.
    broken.push_back(
        {next, "CREATE TABLE audit (id TEXT); ALTER TABLE entries ADD COLUMN bad INTEGER NOT NULL;"});
    const QString message = errorOf([&] { detail::openSqliteRepository(dir_, broken); });
    QVERIFY2(message.contains(QStringLiteral("migration to version %1").arg(next)), qPrintable(message));
    {
        RawDb raw(dir_ / "tessaly.db");
        // The version number and the tables have to go back together. If the version stayed at
        // next, a later open would skip the migration; if audit stayed, it could not run again.
        QCOMPARE(raw.count("PRAGMA user_version"), next - 1);
        QCOMPARE(raw.count("SELECT count(*) FROM sqlite_schema WHERE name = 'audit'"), 0);
    }
    // The same version number with a script that works. It creates audit as well, so it would fail
    // on anything left over from the broken attempt.
    std::vector<detail::Migration> fixed(current.begin(), current.end());
    fixed.push_back(
        {next, "CREATE TABLE audit (id TEXT); ALTER TABLE entries ADD COLUMN tag TEXT NOT NULL DEFAULT '';"});
    auto repo = detail::openSqliteRepository(dir_, fixed);
    QCOMPARE(repo->listEntries(vaultId_).size(), std::size_t(1));
    // The readable password shows that a value sealed before the upgrade still opens after it.
    QCOMPARE(repo->listEntries(vaultId_)[0].password, std::string("from the current version-password"));
    repo.reset();
    QCOMPARE(RawDb(dir_ / "tessaly.db").count("PRAGMA user_version"), next);
}

// A database of the first version, with entries: the quota's count starts from what is there.
void TestSqliteStorage::upgradeCountsTheEntriesAlreadyStored() {
    // The database is made by hand before the store sees it, so the folder gets 0700 and the file
    // 0600 here, the modes the store gives its own files.
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
    {
        RawDb raw(dir_ / "tessaly.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        // Only the first migration is run, and user_version is then set to 1, so the open below
        // has to apply every later one to rows that already exist.
        raw.script(std::string(detail::schemaMigrations()[0].sql));
        // u1 owns v1 with e1 and e2, and v2 with e3; u2 owns v3 with e4. The x'00' values are
        // placeholders that nothing in this test reads back.
        raw.script(
            "PRAGMA user_version = 1;"
            "INSERT INTO users (id, email, password_hash, created_at) VALUES ('u1', 'a@x.org', 'h', 1),"
            " ('u2', 'b@x.org', 'h', 1);"
            "INSERT INTO vaults (id, owner_id, name, icon, password_hash, created_at) VALUES"
            " ('v1', 'u1', 'A', 'vpn_key', '', 1), ('v2', 'u1', 'B', 'vpn_key', '', 1),"
            " ('v3', 'u2', 'C', 'vpn_key', '', 1);"
            "INSERT INTO entries (id, vault_id, name, username, password, url, notes, created_at) VALUES"
            " ('e1', 'v1', 'n', x'00', x'00', x'00', x'00', 1), ('e2', 'v1', 'n', x'00', x'00', x'00', "
            "x'00', 1),"
            " ('e3', 'v2', 'n', x'00', x'00', x'00', x'00', 1), ('e4', 'v3', 'n', x'00', x'00', x'00', "
            "x'00', 1);");
    }
    ::chmod((dir_ / "tessaly.db").c_str(), 0600);
    auto repo = openSqliteRepository(dir_);
    // Entries count for the owner of their vault: two in v1 and one in v2 make 3 for u1.
    QCOMPARE(repo->countOwnedEntries("u1"), std::size_t(3));
    QCOMPARE(repo->countOwnedEntries("u2"), std::size_t(1));
    QCOMPARE(repo->countOwnedVaults("u1"), std::size_t(2));
    // From now on the count follows every change.
    repo->deleteEntry("v1", "e1");
    repo->addEntry(entry("v3", "new"));
    // Deleting e1 takes u1 from 3 to 2, and the new entry in v3 takes u2 from 1 to 2.
    QCOMPARE(repo->countOwnedEntries("u1"), std::size_t(2));
    QCOMPARE(repo->countOwnedEntries("u2"), std::size_t(2));
    // v1 still holds e2, so deleting the vault has to subtract its entries too: u1 drops from 2 to
    // 1, leaving e3 in v2.
    repo->deleteVault("v1");
    QCOMPARE(repo->countOwnedEntries("u1"), std::size_t(1));
    QCOMPARE(repo->countOwnedVaults("u1"), std::size_t(1));
}

void TestSqliteStorage::secondServiceOnTheSameFolderIsRefused() {
    auto first = openSqliteRepository(dir_);
    const QString message = errorOf([&] { openSqliteRepository(dir_); });
    QVERIFY2(message.contains(QStringLiteral("in use")), qPrintable(message));
    // The folder is free again as soon as the first repository is destroyed, without any cleaning
    // up by hand.
    first.reset();
    QVERIFY(openSqliteRepository(dir_));
}

void TestSqliteStorage::databaseHoldsNoEntrySecretInClear() {
    auto repo = openWithVault();
    EntryRecord e = entry(vaultId_, "NAME-MARKER-7f3a");
    e.username = "USERNAME-MARKER-7f3a";
    e.password = "PASSWORD-MARKER-7f3a";
    e.url = "https://URL-MARKER-7f3a.example";
    e.notes = "NOTES-MARKER-7f3a";
    repo->addEntry(e);
    auto changed = e;
    changed.password = "NEWPASSWORD-MARKER-7f3a";
    // An update can leave the old row's bytes in the log or in free pages, so the replaced
    // password is searched for as well as the new one.
    repo->updateEntry(changed);
    repo->setSharePassword(vaultId_, SharePassword{"SHAREMARKER7", 99});
    // The markers are cut short on purpose: "PASSWORD-MARKER" is also part of
    // "NEWPASSWORD-MARKER", so one search covers both passwords.
    const std::vector<std::string> secrets = {"USERNAME-MARKER", "PASSWORD-MARKER", "URL-MARKER",
                                              "NOTES-MARKER", "SHAREMARKER7"};

    // While open the rows sit in the write-ahead log; after closing, in the main file.
    const auto whileOpen = bytesOf(dir_ / "tessaly.db") + bytesOf(dir_ / "tessaly.db-wal");
    repo.reset();
    // Closing moves the log into the main file. If rows stayed behind in the log, the search of
    // the main file alone would miss them.
    QVERIFY(!fs::exists(dir_ / "tessaly.db-wal") || fs::file_size(dir_ / "tessaly.db-wal") == 0);
    const auto afterClose = bytesOf(dir_ / "tessaly.db");
    for (const auto* bytes : {&whileOpen, &afterClose}) {
        // The clear name shows that the search does see row contents.
        QVERIFY(bytes->find("NAME-MARKER-7f3a") != std::string::npos);
        // "USERNAME-MARKER-7f3a" also ends in the name marker, so the name check above only counts
        // together with this loop, which shows that the username is absent.
        for (const auto& secret : secrets) {
            QVERIFY2(bytes->find(secret) == std::string::npos, secret.c_str());
        }
    }
}

void TestSqliteStorage::tamperedValuesAreNotRead_data() {
    // update is either the word "flip" or an SQL statement that takes the target's id; field is
    // the column the error has to name.
    QTest::addColumn<QByteArray>("update");
    QTest::addColumn<QByteArray>("field");
    QTest::newRow("flipped bit") << QByteArray("flip") << QByteArray("password");
    // Here and in the rows below, the bytes are intact values sealed with the right key, only in
    // the wrong place. They are refused only if a sealed value is tied to its column, entry and
    // vault.
    QTest::newRow("username put in the password column")
        << QByteArray("UPDATE entries SET password = username WHERE id = ?") << QByteArray("password");
    QTest::newRow("another entry's notes")
        << QByteArray("UPDATE entries SET notes = (SELECT notes FROM entries WHERE id <> ?1) WHERE id = ?1")
        << QByteArray("notes");
    // The whole row moves, so all its sealed values are out of place; the error is expected to
    // name the username.
    QTest::newRow("moved to another vault")
        << QByteArray(
               "UPDATE entries SET vault_id = (SELECT id FROM vaults WHERE name = 'Other') WHERE id = ?")
        << QByteArray("username");
}

void TestSqliteStorage::tamperedValuesAreNotRead() {
    QFETCH(QByteArray, update);
    QFETCH(QByteArray, field);
    std::string otherId;
    EntryRecord target;
    {
        auto repo = openWithVault();
        auto other = vault(userId_, "Other");
        repo->createVault(other);
        otherId = other.id;
        target = entry(vaultId_, "target");
        target.password = "TARGET-SECRET";
        repo->addEntry(target);
        repo->addEntry(entry(vaultId_, "neighbour"));
        repo->addEntry(entry(otherId, "elsewhere"));
    }
    {
        RawDb raw(dir_ / "tessaly.db");
        if (update == "flip") {
            auto blob = raw.scalar("SELECT password FROM entries WHERE id = ?", target.id);
            // Changes a single bit in the middle of the sealed bytes and leaves the length as it
            // was.
            blob[blob.size() / 2] = char(blob[blob.size() / 2] ^ 0x04);
            raw.exec("UPDATE entries SET password = ?2 WHERE id = ?1", target.id, &blob);
        } else {
            raw.exec(update.toStdString(), target.id);
        }
    }
    // Opening succeeds in spite of the altered row; the error comes only when the entry is read.
    auto repo = openSqliteRepository(dir_);
    const QString listed = errorOf([&] { repo->listEntries(vaultId_); });
    const QString found = errorOf([&] { repo->findEntry(vaultId_, target.id); });
    const QString inMoved = errorOf([&] { repo->listEntriesForVaults({vaultId_, otherId}); });
    // A moved target no longer belongs to vaultId_, so listing that vault does not meet it. The
    // read over both vaults does.
    const QString& message = update.contains("vault_id") ? inMoved : listed;
    // The message has to lead to the damaged entry and column without giving away the password.
    QVERIFY2(message.contains(QString::fromStdString(target.id)), qPrintable(message));
    QVERIFY2(message.contains(QString::fromLatin1(field)), qPrintable(message));
    QVERIFY2(!message.contains(QStringLiteral("TARGET-SECRET")), qPrintable(message));
    if (!update.contains("vault_id")) {
        QVERIFY(!found.isEmpty());
        QVERIFY_THROWS_EXCEPTION(CorruptRecordError, repo->listEntries(vaultId_));
    }
    // The failure is not remembered as an empty or partial list.
    QVERIFY(!errorOf([&] { repo->listEntries(update.contains("vault_id") ? otherId : vaultId_); }).isEmpty());
}

void TestSqliteStorage::tamperedSharePasswordIsNotRead() {
    {
        auto repo = openWithVault();
        repo->setSharePassword(vaultId_, SharePassword{"Expiring2345", 1000});
    }
    // Moving the expiry is caught as surely as changing the password.
    RawDb(dir_ / "tessaly.db")
        .exec("UPDATE share_passwords SET expires_at = 999999999 WHERE vault_id = ?", vaultId_);
    auto repo = openSqliteRepository(dir_);
    QVERIFY_THROWS_EXCEPTION(CorruptRecordError, repo->findSharePassword(vaultId_));
    QCOMPARE(repo->joinVault(vaultId_, "Expiring2345", 1, membership(vaultId_, userId_)),
             JoinOutcome::AlreadyMember); // the owner; the check comes before the password
    const auto joiner = user("joiner@example.org");
    repo->createUser(joiner);
    // Unlike the owner, the joiner is not a member yet, so this call gets as far as the stored
    // password and fails there. The check below makes sure that no membership was written before
    // the error.
    QVERIFY_THROWS_EXCEPTION(CorruptRecordError,
                             repo->joinVault(vaultId_, "Expiring2345", 1, membership(vaultId_, joiner.id)));
    QVERIFY(!repo->findMembership(vaultId_, joiner.id));
}

void TestSqliteStorage::unsafeKeyFileIsRefused() {
    openWithVault().reset();
    ::chmod((dir_ / "data.key").c_str(), 0644);
    QString message = errorOf([&] { openSqliteRepository(dir_); });
    QVERIFY2(message.contains(QStringLiteral("group or others")), qPrintable(message));

    ::chmod((dir_ / "data.key").c_str(), 0600);
    // The mode is put back to 0600 first, so that the length, 16 bytes instead of 32, is the only
    // thing left to refuse.
    fs::resize_file(dir_ / "data.key", 16);
    message = errorOf([&] { openSqliteRepository(dir_); });
    QVERIFY2(message.contains(QStringLiteral("16 bytes")), qPrintable(message));
}

void TestSqliteStorage::missingKeyIsRefusedNotReplaced() {
    {
        auto repo = openWithVault();
        repo->addEntry(entry(vaultId_, "e"));
    }
    // A fresh key could not open the entry already stored, so the store has to report the loss and
    // leave the key's place empty.
    fs::remove(dir_ / "data.key");
    const QString message = errorOf([&] { openSqliteRepository(dir_); });
    QVERIFY2(message.contains(QStringLiteral("missing")), qPrintable(message));
    QVERIFY(!fs::exists(dir_ / "data.key"));
}

void TestSqliteStorage::foreignKeyIsRefused() {
    {
        auto repo = openWithVault();
        repo->addEntry(entry(vaultId_, "e"));
    }
    fs::remove(dir_ / "data.key");
    // This key is well formed but new, so only a comparison with the database can tell that it is
    // the wrong one. That has to happen on opening, before any entry is read.
    DataKey::create(dir_ / "data.key");
    const QString message = errorOf([&] { openSqliteRepository(dir_); });
    QVERIFY2(message.contains(QStringLiteral("does not belong to this database")), qPrintable(message));
}

// Kept outside the data folder, the key is created and read there; the folder alone opens nothing.
void TestSqliteStorage::dataKeyKeptOutsideTheFolder() {
    const fs::path keys = fs::path(tmp_->path().toStdString()) / "keys";
    fs::create_directories(keys);
    StoreOptions options;
    options.dataKeyFile = keys / "tessaly-data.key";
    {
        // openWithVault() uses the default options, so the same setup is repeated here with the
        // key's own path.
        auto repo = openSqliteRepository(dir_, options);
        const auto u = user("owner@example.org");
        repo->createUser(u);
        const auto v = vault(u.id, "Vault");
        repo->createVault(v);
        vaultId_ = v.id;
        repo->addEntry(entry(vaultId_, "apart"));
    }
    QVERIFY(!fs::exists(dir_ / "data.key"));
    QCOMPARE(modeOf(options.dataKeyFile), mode_t(0600));
    QCOMPARE(fs::file_size(options.dataKeyFile), std::uintmax_t(32));
    {
        auto repo = openSqliteRepository(dir_, options);
        QCOMPARE(repo->listEntries(vaultId_).size(), std::size_t(1));
    }
    // Without the options the store looks for data.key in the folder. The database already exists,
    // so it must report the key missing and not create one.
    const QString message = errorOf([&] { openSqliteRepository(dir_); });
    QVERIFY2(message.contains(QStringLiteral("missing")), qPrintable(message));
    QVERIFY(!fs::exists(dir_ / "data.key"));
}

// The test class is declared in this .cpp file, so its moc output has to be included here, after
// the class.
QTEST_GUILESS_MAIN(TestSqliteStorage)
#include "tst_sqlite_storage.moc"
