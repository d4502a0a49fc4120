#include "signed_in_window.h"

#include <models/vault_entry_model.h>
#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTest>
#include <vault_events.h>

using namespace tessaly;
using tessaly::test::makeEntry;
using namespace Qt::StringLiterals;

namespace {

VaultPtr vaultOf(std::vector<VaultEntryPtr> entries) {
    auto vault = std::make_shared<Vault>();
    vault->id = u"v1"_s;
    vault->entries.set(makeEntryList(std::move(entries)));
    return vault;
}

QStringList ids(const VaultEntryModel& model) {
    QStringList out;
    for (int row = 0; row < model.rowCount(); ++row) {
        out << model.data(model.index(row), VaultEntryModel::EntryIdRole).toString();
    }
    return out;
}

// Counts what the view is told, to tell a reset from row changes.
struct ModelSignals {
    explicit ModelSignals(VaultEntryModel& model)
        : resets(&model, &QAbstractItemModel::modelReset), inserts(&model, &QAbstractItemModel::rowsInserted),
          removes(&model, &QAbstractItemModel::rowsRemoved),
          changes(&model, &QAbstractItemModel::dataChanged) {}
    QSignalSpy resets, inserts, removes, changes;
};

} // namespace

class TestVaultEntryModel : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void rolesOfARow();
    void replacedListsBecomeRowChanges_data();
    void replacedListsBecomeRowChanges();
    void inPlaceChangeUpdatesItsRow();
    void filter_data();
    void filter();
    void liveChangesUnderAFilter();
    void followsOnlyTheCurrentVault();
};

void TestVaultEntryModel::rolesOfARow() {
    auto vault = vaultOf(
        {makeEntry(u"a"_s, u"Mail"_s, u"ann"_s, u"https://mail"_s), makeEntry(u"b"_s, u"Bank"_s, {}, {})});
    VaultEntryModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.setVault(vault);
    QCOMPARE(model.count(), 2);
    QCOMPARE(model.data(model.index(0), VaultEntryModel::NameRole).toString(), u"Mail"_s);
    QCOMPARE(model.data(model.index(0), VaultEntryModel::SubtitleRole).toString(), u"@ann | https://mail"_s);
    // Empty user name and URL: the separators alone.
    QCOMPARE(model.data(model.index(1), VaultEntryModel::SubtitleRole).toString(), u"@ | "_s);
    // No role carries the password.
    for (const int role : model.roleNames().keys()) {
        QVERIFY(model.data(model.index(0), role).toString() != u"secret"_s);
    }
}

void TestVaultEntryModel::replacedListsBecomeRowChanges_data() {
    QTest::addColumn<QString>("event");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<int>("inserted");
    QTest::addColumn<int>("removed");

    QTest::newRow("entry added at the end")
        << u"entry-add"_s
        << QByteArray(
               R"({"id":"d","name":"D","username":"u","password":"p","url":"","notes":"","createdAt":1})")
        << QStringList{u"a"_s, u"b"_s, u"c"_s, u"d"_s} << 1 << 0;
    QTest::newRow("entry removed in the middle")
        << u"entry-delete"_s << QByteArray(R"({"id":"b"})") << QStringList{u"a"_s, u"c"_s} << 0 << 1;
    QTest::newRow("sync appending two") << u"sync"_s << QByteArray(R"({"name":"V","share":false,"entries":[
               {"id":"x","name":"X","username":"u","password":"p","url":"","notes":"","createdAt":1},
               {"id":"y","name":"Y","username":"u","password":"p","url":"","notes":"","createdAt":1}]})")
                                        << QStringList{u"a"_s, u"b"_s, u"c"_s, u"x"_s, u"y"_s} << 1 << 0;
}

void TestVaultEntryModel::replacedListsBecomeRowChanges() {
    QFETCH(QString, event);
    QFETCH(QByteArray, data);
    QFETCH(QStringList, rows);
    QFETCH(int, inserted);
    QFETCH(int, removed);

    auto vault = vaultOf({makeEntry(u"a"_s, u"A"_s), makeEntry(u"b"_s, u"B"_s), makeEntry(u"c"_s, u"C"_s)});
    VaultEntryModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.setVault(vault);
    const ModelSignals seen(model);

    QVERIFY(vaultEvents::apply(*vault, event, Json::parse(data.constData())));
    QCOMPARE(ids(model), rows);
    QCOMPARE(seen.resets.size(), 0);
    QCOMPARE(seen.inserts.size(), inserted);
    QCOMPARE(seen.removes.size(), removed);
}

void TestVaultEntryModel::inPlaceChangeUpdatesItsRow() {
    auto vault = vaultOf({makeEntry(u"a"_s, u"A"_s), makeEntry(u"b"_s, u"B"_s)});
    VaultEntryModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.setVault(vault);
    const ModelSignals seen(model);

    vault->entries()->at(1)->name.set(u"B2"_s);
    QCOMPARE(seen.changes.size(), 1);
    QCOMPARE(seen.changes.first().at(0).toModelIndex().row(), 1);
    QCOMPARE(model.data(model.index(1), VaultEntryModel::NameRole).toString(), u"B2"_s);
    // A password change shows nowhere in the list, so the view is not bothered with it.
    vault->entries()->at(1)->password.set(u"new"_s);
    QCOMPARE(seen.changes.size(), 1);
    QCOMPARE(seen.resets.size(), 0);
}

void TestVaultEntryModel::filter_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("rows");

    QTest::newRow("empty keeps all") << QString() << QStringList{u"a"_s, u"b"_s, u"c"_s};
    QTest::newRow("blanks only keep all") << u"   "_s << QStringList{u"a"_s, u"b"_s, u"c"_s};
    QTest::newRow("name, any case") << u"mAiL"_s << QStringList{u"a"_s};
    QTest::newRow("user name") << u"bob"_s << QStringList{u"b"_s};
    QTest::newRow("url") << u"example.org"_s << QStringList{u"c"_s};
    QTest::newRow("notes") << u"pin 1234"_s << QStringList{u"a"_s};
    QTest::newRow("blanks around the text") << u"  bank  "_s << QStringList{u"b"_s};
    QTest::newRow("never the password") << u"hunter2"_s << QStringList{};
}

void TestVaultEntryModel::filter() {
    QFETCH(QString, text);
    QFETCH(QStringList, rows);
    auto vault =
        vaultOf({makeEntry(u"a"_s, u"Mail"_s, u"ann"_s, u"https://mail"_s, u"PIN 1234"_s, u"hunter2"_s),
                 makeEntry(u"b"_s, u"Bank"_s, u"bob"_s, {}, {}, u"hunter2"_s),
                 makeEntry(u"c"_s, u"Shop"_s, u"cy"_s, u"https://example.org"_s, {}, u"hunter2"_s)});
    VaultEntryModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.setVault(vault);
    model.setFilter(text);
    QCOMPARE(ids(model), rows);
    model.setFilter({});
    QCOMPARE(model.count(), 3);
}

// Live events keep applying under a search: entries enter and leave the shown rows in list order.
void TestVaultEntryModel::liveChangesUnderAFilter() {
    auto vault = vaultOf(
        {makeEntry(u"a"_s, u"Mail"_s), makeEntry(u"b"_s, u"Bank"_s), makeEntry(u"c"_s, u"Mailbox"_s)});
    VaultEntryModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.setVault(vault);
    model.setFilter(u"mail"_s);
    QCOMPARE(ids(model), (QStringList{u"a"_s, u"c"_s}));
    const ModelSignals seen(model);

    vault->entries()->at(1)->name.set(u"Bank mail"_s); // now matches: enters between a and c
    QCOMPARE(ids(model), (QStringList{u"a"_s, u"b"_s, u"c"_s}));
    vault->entries()->at(0)->name.set(u"Post"_s); // stops matching: leaves
    QCOMPARE(ids(model), (QStringList{u"b"_s, u"c"_s}));
    QVERIFY(vaultEvents::apply(
        *vault, u"entry-add"_s,
        Json::parse(
            R"({"id":"d","name":"More mail","username":"u","password":"p","url":"","notes":"","createdAt":1})")));
    QVERIFY(vaultEvents::apply(
        *vault, u"entry-add"_s,
        Json::parse(
            R"({"id":"e","name":"Other","username":"u","password":"p","url":"","notes":"","createdAt":1})")));
    QCOMPARE(ids(model), (QStringList{u"b"_s, u"c"_s, u"d"_s}));
    QVERIFY(vaultEvents::apply(*vault, u"entry-delete"_s, Json::parse(R"({"id":"c"})")));
    QCOMPARE(ids(model), (QStringList{u"b"_s, u"d"_s}));
    // An entry that left the search and then the list is no longer followed.
    const VaultEntryPtr gone = vault->entries()->at(0);
    QVERIFY(vaultEvents::apply(*vault, u"entry-delete"_s, Json::parse(R"({"id":"a"})")));
    gone->name.set(u"mail again"_s);
    QCOMPARE(ids(model), (QStringList{u"b"_s, u"d"_s}));
    QCOMPARE(seen.resets.size(), 0);
}

void TestVaultEntryModel::followsOnlyTheCurrentVault() {
    auto first = vaultOf({makeEntry(u"a"_s, u"A"_s)});
    auto second = vaultOf({makeEntry(u"b"_s, u"B"_s), makeEntry(u"c"_s, u"C"_s)});
    VaultEntryModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.setVault(first);
    model.setVault(second);
    QCOMPARE(ids(model), (QStringList{u"b"_s, u"c"_s}));
    first->entries.set(makeEntryList({makeEntry(u"z"_s, u"Z"_s)}));
    first->entries()->at(0)->name.set(u"Y"_s);
    QCOMPARE(ids(model), (QStringList{u"b"_s, u"c"_s}));
    QCOMPARE(first->entries.listenerCount(), std::size_t(0));
}

QTEST_GUILESS_MAIN(TestVaultEntryModel)
#include "tst_vault_entry_model.moc"
