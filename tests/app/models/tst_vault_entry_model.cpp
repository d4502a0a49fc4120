/*
 * Checks how VaultEntryModel reports changes of a vault's entry list to a view. A test builds a
 * vault with known ids, attaches a model, then changes the vault directly, through
 * vaultEvents::apply() or by setting a filter, and compares the rows shown or the signals sent.
 * Rows entering or leaving are expected as soon as the change returns, whereas a changed name is
 * readable at once but announced by dataChanged from the event loop, so that signal is waited for.
 */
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

// The given order is the row order the tests expect. The id is the same for each vault built here,
// so two vaults in one test differ by object and entries, not by id.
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
    // These count signals, not rows: two rows inserted together make one rowsInserted. Spying
    // starts at construction, so the tests call setVault() first to keep its signals out of the
    // counts.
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
    void changesInPlaceAreToldOnce_data();
    void changesInPlaceAreToldOnce();
    void searchStepsAreRowChanges_data();
    void searchStepsAreRowChanges();
    void filter_data();
    void filter();
    void liveChangesUnderAFilter();
    void followsOnlyTheCurrentVault();
};

void TestVaultEntryModel::rolesOfARow() {
    auto vault = vaultOf(
        {makeEntry(u"a"_s, u"Mail"_s, u"ann"_s, u"https://mail"_s), makeEntry(u"b"_s, u"Bank"_s, {}, {})});
    VaultEntryModel model;
    // The tester checks the model's signals against its rows and reports a mismatch as a test
    // failure. It exists before setVault(), so the first filling is checked as well.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.setVault(vault);
    QCOMPARE(model.count(), 2);
    QCOMPARE(model.data(model.index(0), VaultEntryModel::NameRole).toString(), u"Mail"_s);
    QCOMPARE(model.data(model.index(0), VaultEntryModel::SubtitleRole).toString(), u"@ann | https://mail"_s);
    // Empty user name and URL: the separators alone.
    QCOMPARE(model.data(model.index(1), VaultEntryModel::SubtitleRole).toString(), u"@ | "_s);
    // No role carries the password.
    for (const int role : model.roleNames().keys()) {
        // Goes through whatever roleNames() lists, so a role added later is covered without
        // changing the test.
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
    // The sync names x and y alone, yet a, b and c must stay: entries it does not mention are
    // kept. Five rows result, but the two new ones are neighbours and come as a single insert.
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
    QCOMPARE(model.data(model.index(1), VaultEntryModel::NameRole).toString(), u"B2"_s);
    QTRY_COMPARE(seen.changes.size(), 1);
    // Arguments 0 and 1 of dataChanged are the top left and bottom right index; with both in row
    // 1, no other row was announced.
    QCOMPARE(seen.changes.first().at(0).toModelIndex().row(), 1);
    QCOMPARE(seen.changes.first().at(1).toModelIndex().row(), 1);
    // A password change shows nowhere in the list, so the view is not bothered with it.
    vault->entries()->at(1)->password.set(u"new"_s);
    // Gives a queued update the chance to arrive. Without this the count would still be 1 even if
    // the password change had an update on its way.
    QTest::qWait(0);
    QCoreApplication::processEvents();
    QCOMPARE(seen.changes.size(), 1);
    QCOMPARE(seen.resets.size(), 0);
}

// A "sync" that changes many entries in place costs the view one update over the rows it
// changed, told once the event is handled; rows inserted or removed before that are told
// after the changes already made, so the view never sees a row number that has moved.
void TestVaultEntryModel::changesInPlaceAreToldOnce_data() {
    QTest::addColumn<QByteArray>("sync");
    QTest::addColumn<int>("firstRow");
    QTest::addColumn<int>("lastRow");
    QTest::addColumn<QStringList>("names");

    // Only id and name vary. Both are pasted in without JSON escaping, so they must be plain text.
    const auto entry = [](const char* id, const char* name) {
        return QByteArray(R"({"id":")") + id + R"(","name":")" + name +
               R"(","username":"u","password":"p","url":"","notes":"","createdAt":1})";
    };
    QTest::newRow("every entry renamed")
        << QByteArray(R"({"name":"V","share":false,"entries":[)" + entry("a", "A2") + "," + entry("b", "B2") +
                      "," + entry("c", "C2") + "," + entry("d", "D2") + "]}")
        << 0 << 3 << QStringList{u"A2"_s, u"B2"_s, u"C2"_s, u"D2"_s};
    // b is row 1 and d is row 3. One signal has to span both, so its range 1 to 3 also takes in c
    // at row 2, although c did not change.
    QTest::newRow("two apart, one between them unchanged")
        << QByteArray(R"({"name":"V","share":false,"entries":[)" + entry("b", "B2") + "," + entry("d", "D2") +
                      "]}")
        << 1 << 3 << QStringList{u"A"_s, u"B2"_s, u"C"_s, u"D2"_s};
    // c is renamed at row 2 and e arrives at row 4. The range stays 2 to 2, since the new row is
    // announced by rowsInserted and not by dataChanged.
    QTest::newRow("renamed and one added")
        << QByteArray(R"({"name":"V","share":false,"entries":[)" + entry("c", "C2") + "," + entry("e", "E") +
                      "]}")
        << 2 << 2 << QStringList{u"A"_s, u"B"_s, u"C2"_s, u"D"_s, u"E"_s};
}

void TestVaultEntryModel::changesInPlaceAreToldOnce() {
    QFETCH(QByteArray, sync);
    QFETCH(int, firstRow);
    QFETCH(int, lastRow);
    QFETCH(QStringList, names);

    auto vault = vaultOf({makeEntry(u"a"_s, u"A"_s), makeEntry(u"b"_s, u"B"_s), makeEntry(u"c"_s, u"C"_s),
                          makeEntry(u"d"_s, u"D"_s)});
    VaultEntryModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.setVault(vault);
    const ModelSignals seen(model);

    QVERIFY(vaultEvents::apply(*vault, u"sync"_s, Json::parse(sync.constData())));
    QStringList shown;
    for (int row = 0; row < model.rowCount(); ++row) {
        shown << model.data(model.index(row), VaultEntryModel::NameRole).toString();
    }
    QCOMPARE(shown, names);
    QTRY_COMPARE(seen.changes.size(), 1);
    QCOMPARE(seen.changes.first().at(0).toModelIndex().row(), firstRow);
    QCOMPARE(seen.changes.first().at(1).toModelIndex().row(), lastRow);
    QCOMPARE(seen.resets.size(), 0);
}

// Typing and deleting in the search: rows come and go as row changes, never as a reset, and
// each step shows exactly the entries that match.
void TestVaultEntryModel::searchStepsAreRowChanges_data() {
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QList<QStringList>>("rowsAfter");

    // The text m finds a, d and e by name and c by its user name, me. Then ma drops c, and mai
    // drops d, because Madness does not contain it. Deleting letters brings them back at their old
    // places in list order.
    QTest::newRow("typing narrows, deleting widens")
        << QStringList{u"m"_s, u"ma"_s, u"mai"_s, u"ma"_s, u"m"_s, QString()}
        << QList<QStringList>{{u"a"_s, u"c"_s, u"d"_s, u"e"_s},
                              {u"a"_s, u"d"_s, u"e"_s},
                              {u"a"_s, u"e"_s},
                              {u"a"_s, u"d"_s, u"e"_s},
                              {u"a"_s, u"c"_s, u"d"_s, u"e"_s},
                              {u"a"_s, u"b"_s, u"c"_s, u"d"_s, u"e"_s}};
    // Here one step can replace the rows completely or empty the list. The last step expects a, b
    // and e although Mail, Bank and Old mail contain no letter e, so it relies on what makeEntry()
    // fills into another searched field.
    QTest::newRow("a new word, then another")
        << QStringList{u"bank"_s, u"shop"_s, u"SHOP"_s, u"zzz"_s, u"e"_s}
        << QList<QStringList>{{u"b"_s}, {u"c"_s}, {u"c"_s}, {}, {u"a"_s, u"b"_s, u"c"_s, u"d"_s, u"e"_s}};
}

void TestVaultEntryModel::searchStepsAreRowChanges() {
    QFETCH(QStringList, steps);
    QFETCH(QList<QStringList>, rowsAfter);

    auto vault = vaultOf({makeEntry(u"a"_s, u"Mail"_s), makeEntry(u"b"_s, u"Bank"_s),
                          makeEntry(u"c"_s, u"Shop"_s, u"me"_s), makeEntry(u"d"_s, u"Madness"_s),
                          makeEntry(u"e"_s, u"Old mail"_s)});
    VaultEntryModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.setVault(vault);
    const ModelSignals seen(model);
    for (qsizetype i = 0; i < steps.size(); ++i) {
        // The filter is not cleared between steps, so each result is reached from the rows of the
        // step before, and the order of the steps matters.
        model.setFilter(steps[i]);
        QCOMPARE(ids(model), rowsAfter[i]);
    }
    QCOMPARE(seen.resets.size(), 0);
}

void TestVaultEntryModel::filter_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("rows");

    QTest::newRow("empty keeps all") << QString() << QStringList{u"a"_s, u"b"_s, u"c"_s};
    // The text is trimmed before matching, so blanks alone count as no filter.
    QTest::newRow("blanks only keep all") << u"   "_s << QStringList{u"a"_s, u"b"_s, u"c"_s};
    QTest::newRow("name, any case") << u"mAiL"_s << QStringList{u"a"_s};
    QTest::newRow("user name") << u"bob"_s << QStringList{u"b"_s};
    QTest::newRow("url") << u"example.org"_s << QStringList{u"c"_s};
    QTest::newRow("notes") << u"pin 1234"_s << QStringList{u"a"_s};
    QTest::newRow("blanks around the text") << u"  bank  "_s << QStringList{u"b"_s};
    // The three entries share the password hunter2, so a search that looked at passwords would
    // show three rows here instead of none.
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
    // Unlike a changed name in a row already shown, entering the search takes effect before set()
    // returns, so there is no wait.
    QCOMPARE(ids(model), (QStringList{u"a"_s, u"b"_s, u"c"_s}));
    vault->entries()->at(0)->name.set(u"Post"_s); // stops matching: leaves
    QCOMPARE(ids(model), (QStringList{u"b"_s, u"c"_s}));
    QVERIFY(vaultEvents::apply(
        *vault, u"entry-add"_s,
        Json::parse(
            R"({"id":"d","name":"More mail","username":"u","password":"p","url":"","notes":"","createdAt":1})")));
    // Other does not match mail: e joins the vault's list but must not appear in the rows compared
    // next.
    QVERIFY(vaultEvents::apply(
        *vault, u"entry-add"_s,
        Json::parse(
            R"({"id":"e","name":"Other","username":"u","password":"p","url":"","notes":"","createdAt":1})")));
    QCOMPARE(ids(model), (QStringList{u"b"_s, u"c"_s, u"d"_s}));
    QVERIFY(vaultEvents::apply(*vault, u"entry-delete"_s, Json::parse(R"({"id":"c"})")));
    QCOMPARE(ids(model), (QStringList{u"b"_s, u"d"_s}));
    // An entry that left the search and then the list is no longer followed.
    const VaultEntryPtr gone = vault->entries()->at(0);
    // Entry a is called Post by now and is already hidden, so deleting it changes no shown row.
    // The pointer taken above keeps the entry alive for the rename that follows.
    QVERIFY(vaultEvents::apply(*vault, u"entry-delete"_s, Json::parse(R"({"id":"a"})")));
    // The new name would match the search, so a model still listening to this entry could bring it
    // back.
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
    // A new list and a renamed entry are both tried on the vault that was left; neither may reach
    // the model.
    first->entries.set(makeEntryList({makeEntry(u"z"_s, u"Z"_s)}));
    first->entries()->at(0)->name.set(u"Y"_s);
    QCOMPARE(ids(model), (QStringList{u"b"_s, u"c"_s}));
    // The first vault is still alive here, so a count of 0 shows that the model removed its
    // listener when the vault was switched, not through destruction.
    QCOMPARE(first->entries.listenerCount(), std::size_t(0));
}

// Creates a QCoreApplication, which needs no window system; its event loop is still required to
// deliver dataChanged.
QTEST_GUILESS_MAIN(TestVaultEntryModel)
#include "tst_vault_entry_model.moc"
