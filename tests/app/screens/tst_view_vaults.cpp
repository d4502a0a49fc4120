/*
 * Drives ViewVaults, the controller behind the vault list, and its two VaultListModel objects
 * without opening a window. A test puts lists into the global Storage, builds a view, then reads
 * rows through the models or counts the signals the view emits. Storage and RouteHelper are shared
 * by the whole process, so every test runs inside a fresh fixture and fills what it needs after
 * that has started. The icon tests go further and lay names out with the icon font itself.
 * Functions ending in _data supply the table rows for the test of the same name.
 */
#include "app_fixture.h"
#include "signed_in_window.h"

#include <memory>
#include <models/vault_list_model.h>
#include <QAbstractItemModelTester>
#include <QFont>
#include <QGlyphRun>
#include <QRawFont>
#include <QSignalSpy>
#include <QTest>
#include <QTextLayout>
#include <screens/view_vaults.h>
#include <shell/app_routes.h>
#include <storage.h>

using namespace tessaly;
using namespace tessaly::test;
using namespace Qt::StringLiterals;

// iconNames() keeps a VaultIcon in a test table column, and QtTest stores columns by meta-type.
// The macro specialises a template, so it has to stand outside every namespace and spell the type
// out in full.
Q_DECLARE_METATYPE(tessaly::VaultIcon)

namespace {

// Reads through data() and the role, as a view would, so a wrong role or row mapping shows up
// here. The result keeps row order, and an empty model gives an empty list.
QStringList titles(const VaultListModel& model) {
    QStringList out;
    for (int row = 0; row < model.rowCount(); ++row) {
        out << model.data(model.index(row), VaultListModel::TitleRole).toString();
    }
    return out;
}

// How the icon font draws `name`: the glyphs of the run, in the icon font only.
QList<quint32> iconGlyphs(const QString& name) {
    QFont font(u"Tessaly Icons"_s);
    font.setPixelSize(24);
    // QTextLayout shapes the text, which is the step that turns a ligature such as "vpn_key" from
    // seven characters into one glyph. Glyph runs exist only for text placed in a line, so the
    // single createLine() between begin and end is needed even though nothing is painted.
    QTextLayout layout(name, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    QList<quint32> glyphs;
    for (const QGlyphRun& run : layout.glyphRuns()) {
        // Qt quietly takes another font for characters the requested one lacks. An empty list in
        // that case makes the caller's test for one glyph fail, instead of counting a glyph of the
        // substitute font.
        if (run.rawFont().familyName() != u"Tessaly Icons"_s) {
            return {};
        }
        glyphs += run.glyphIndexes();
    }
    return glyphs;
}

} // namespace

// QtTest runs init() and cleanup() around each test function, and around each table row of a
// data-driven one, so rows do not see what an earlier row left in the fixture.
class TestViewVaults : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A failed check here makes QtTest skip the test function. Several tests count on both Storage
    // lists being empty after start(): emptyListsGiveNoRows() fills neither.
    void init() {
        m_fixture = std::make_unique<AppFixture>();
        QVERIFY(m_fixture->start());
    }
    // A failed QCOMPARE returns from the test at once, so the teardown has to be here and not at
    // the end of a test. Without the reset, the assignment in the next init() would build a new
    // fixture while the old one is still alive.
    void cleanup() { m_fixture.reset(); }

    void emptyListsGiveNoRows() {
        ViewVaults view;
        // The tester checks the model's contract when constructed and again at each change signal,
        // for example that inserted rows are announced properly. In QtTest mode a violation fails
        // the running test.
        QAbstractItemModelTester ownTester(view.ownVaults(),
                                           QAbstractItemModelTester::FailureReportingMode::QtTest);
        QAbstractItemModelTester sharedTester(view.sharedVaults(),
                                              QAbstractItemModelTester::FailureReportingMode::QtTest);
        QCOMPARE(view.ownVaults()->rowCount(), 0);
        QCOMPARE(view.sharedVaults()->rowCount(), 0);
        // Asking for a record beyond the rows must give null, so callers can test the result
        // instead of checking the range first.
        QCOMPARE(view.ownVaults()->record(0), nullptr);
    }

    void rowsFollowReplacedLists() {
        Storage::vaults.set(makeVaultList({makeVault(u"v-1"_s, u"Work"_s), makeVault(u"v-2"_s, u"Home"_s)}));
        ViewVaults view;
        QAbstractItemModelTester ownTester(view.ownVaults(),
                                           QAbstractItemModelTester::FailureReportingMode::QtTest);
        QAbstractItemModelTester sharedTester(view.sharedVaults(),
                                              QAbstractItemModelTester::FailureReportingMode::QtTest);
        QCOMPARE(titles(*view.ownVaults()), (QStringList{u"Work"_s, u"Home"_s}));
        // Created after the first two rows are in place, so it counts just the replacement below:
        // going from two rows to three has to give one countChanged, not one for each row taken
        // out and put back.
        QSignalSpy ownCount(view.ownVaults(), &VaultListModel::countChanged);

        // The create dialog replaces the list with a changed copy while the screen is shown.
        std::vector<VaultPtr> grown = *Storage::vaults.value();
        grown.push_back(makeVault(u"v-3"_s, u"Bank"_s));
        Storage::vaults.set(makeVaultList(grown));
        QCOMPARE(titles(*view.ownVaults()), (QStringList{u"Work"_s, u"Home"_s, u"Bank"_s}));
        QCOMPARE(ownCount.count(), 1);

        // The two lists have separate models. Replacing the shares must fill the shared section
        // and leave the three own rows alone.
        Storage::vaultShares.set(makeSharedVaultList({makeSharedVault(u"v-9"_s, u"s-9"_s, u"Team"_s)}));
        QCOMPARE(titles(*view.sharedVaults()), QStringList{u"Team"_s});
        QCOMPARE(view.ownVaults()->rowCount(), 3);

        Storage::vaults.set(makeVaultList());
        QCOMPARE(view.ownVaults()->rowCount(), 0);
    }

    // The model takes a copy of name and share when it is built. The test keeps the pointer to the
    // record that Storage holds and changes its fields without setting the list again, so the open
    // view hears nothing and still says "Work" and not synced. To update an open screen, replace
    // the list as in rowsFollowReplacedLists().
    void cardsKeepWhatTheRecordHeldWhenBuilt() {
        const VaultPtr vault = makeVault(u"v-1"_s, u"Work"_s);
        Storage::vaults.set(makeVaultList({vault}));
        ViewVaults view;
        vault->name.set(u"Renamed"_s);
        vault->share.set(true);
        QCOMPARE(titles(*view.ownVaults()), QStringList{u"Work"_s});
        QCOMPARE(view.ownVaults()->data(view.ownVaults()->index(0), VaultListModel::SyncedRole).toBool(),
                 false);
        // The next build shows the record as it is now.
        ViewVaults reopened;
        QCOMPARE(titles(*reopened.ownVaults()), QStringList{u"Renamed"_s});
    }

    void closedScreenStopsListening() {
        // Counts are compared with what was there before, not with zero, because other parts of
        // the program may listen to the same lists.
        const auto vaultListeners = Storage::vaults.listenerCount();
        const auto shareListeners = Storage::vaultShares.listenerCount();
        {
            ViewVaults view;
            QCOMPARE(Storage::vaults.listenerCount(), vaultListeners + 1);
        }
        QCOMPARE(Storage::vaults.listenerCount(), vaultListeners);
        QCOMPARE(Storage::vaultShares.listenerCount(), shareListeners);
        // With the view gone, this change must reach nobody from it. A listener left behind would
        // run on a destroyed object here.
        Storage::vaults.set(makeVaultList({makeVault(u"v-1"_s, u"Work"_s)}));
    }

    // The two flags do not depend on each other, and the rows cover all four combinations. Locked
    // comes from the hash text being non-empty, with no trimming or format check: a single blank
    // locks the card. Synced is the share flag.
    void flags_data() {
        QTest::addColumn<QString>("passwordHash");
        QTest::addColumn<bool>("share");
        QTest::addColumn<bool>("locked");
        QTest::addColumn<bool>("synced");
        QTest::newRow("neither") << QString() << false << false << false;
        QTest::newRow("locked") << u"$2b$10$abcdefghijklmnopqrstuv"_s << false << true << false;
        QTest::newRow("synced") << QString() << true << false << true;
        QTest::newRow("locked and synced") << u"$2a$12$x"_s << true << true << true;
        QTest::newRow("any non-empty hash locks") << u" "_s << false << true << false;
    }
    void flags() {
        QFETCH(QString, passwordHash);
        QFETCH(bool, share);
        QFETCH(bool, locked);
        QFETCH(bool, synced);
        Storage::vaults.set(makeVaultList({makeVault(u"v-1"_s, u"Work"_s, passwordHash, share)}));
        ViewVaults view;
        const QModelIndex index = view.ownVaults()->index(0);
        QCOMPARE(view.ownVaults()->data(index, VaultListModel::LockedRole).toBool(), locked);
        QCOMPARE(view.ownVaults()->data(index, VaultListModel::SyncedRole).toBool(), synced);
    }

    // The drawn name does not follow from the enumerator: SchoolOutlined gives "school", while
    // Help gives "help_outline". That is why pairs are written out here.
    void iconNames_data() {
        QTest::addColumn<VaultIcon>("icon");
        QTest::addColumn<QString>("ligature");
        QTest::newRow("key") << VaultIcon::VpnKey << u"vpn_key"_s;
        QTest::newRow("school") << VaultIcon::SchoolOutlined << u"school"_s;
        QTest::newRow("cart") << VaultIcon::ShoppingCartOutlined << u"shopping_cart"_s;
        QTest::newRow("help") << VaultIcon::Help << u"help_outline"_s;
    }
    void iconNames() {
        QFETCH(VaultIcon, icon);
        QFETCH(QString, ligature);
        Storage::vaults.set(makeVaultList({makeVault(u"v-1"_s, u"Work"_s, {}, false, icon)}));
        ViewVaults view;
        QCOMPARE(view.ownVaults()->data(view.ownVaults()->index(0), VaultListModel::IconNameRole).toString(),
                 ligature);
    }

    // Every icon the screens draw must be a ligature of the shipped font, or the person sees
    // its name spelled out in odd glyphs.
    void iconsAreLigaturesOfTheFont_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("ligature");
        // The loop asks Storage for the icons on offer, so an icon added there is tested against
        // the font without touching this table.
        for (VaultIcon icon : Storage::vaultIcons()) {
            const QString name = materialIconName(icon);
            QTest::newRow(qPrintable(u"vault icon "_s + Storage::iconToName(icon))) << name << true;
        }
        QTest::newRow("help icon") << materialIconName(VaultIcon::Help) << true;
        for (const char* name : {"lock", "cloud_sync", "search", "add", "account_circle", "settings",
                                 "logout", "arrow_back", "mail_outline"}) {
            QTest::newRow(name) << QString::fromLatin1(name) << true;
        }
        // The check itself: a name the font does not know is not one glyph.
        QTest::newRow("not an icon") << u"school_outlined"_s << false;
    }
    void iconsAreLigaturesOfTheFont() {
        QFETCH(QString, name);
        QFETCH(bool, ligature);
        const QList<quint32> glyphs = iconGlyphs(name);
        // Glyph 0 is what a font draws for a character it does not have, so one glyph alone is not
        // enough. The size is tested first because first() must not be called on an empty list,
        // which is what iconGlyphs() returns after a font fallback.
        QCOMPARE(glyphs.size() == 1 && glyphs.first() != 0, ligature);
    }

    void search_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("own");
        QTest::addColumn<QStringList>("shared");
        const QStringList allOwn{u"Work"_s, u"Private"_s, u"Network gear"_s};
        const QStringList allShared{u"Team work"_s, u"Family"_s};
        QTest::newRow("empty keeps all") << QString() << allOwn << allShared;
        // Matching is by substring, so "work" finds "Work" and also "Network gear", whose first
        // word ends in it. "Private" drops out, and the other section is filtered by the same
        // text.
        QTest::newRow("both sections")
            << u"work"_s << QStringList{u"Work"_s, u"Network gear"_s} << QStringList{u"Team work"_s};
        QTest::newRow("any case") << u"WoRK"_s << QStringList{u"Work"_s, u"Network gear"_s}
                                  << QStringList{u"Team work"_s};
        QTest::newRow("inside a word") << u"vat"_s << QStringList{u"Private"_s} << QStringList{};
        // The blanks are cut off before matching: "  fam " becomes "fam", which finds "Family".
        // Text of blanks alone becomes empty and so keeps every card, as the next row expects.
        QTest::newRow("blanks around") << u"  fam "_s << QStringList{} << QStringList{u"Family"_s};
        QTest::newRow("only blanks") << u"   "_s << allOwn << allShared;
        QTest::newRow("nothing matches") << u"zzz"_s << QStringList{} << QStringList{};
    }
    void search() {
        QFETCH(QString, text);
        QFETCH(QStringList, own);
        QFETCH(QStringList, shared);
        Storage::vaults.set(makeVaultList({makeVault(u"v-1"_s, u"Work"_s), makeVault(u"v-2"_s, u"Private"_s),
                                           makeVault(u"v-3"_s, u"Network gear"_s)}));
        Storage::vaultShares.set(makeSharedVaultList({makeSharedVault(u"v-8"_s, u"s-8"_s, u"Team work"_s),
                                                      makeSharedVault(u"v-9"_s, u"s-9"_s, u"Family"_s)}));
        ViewVaults view;
        QAbstractItemModelTester ownTester(view.ownVaults(),
                                           QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSignalSpy searchChanged(&view, &ViewVaults::searchTextChanged);
        view.setSearchText(text);
        QCOMPARE(titles(*view.ownVaults()), own);
        QCOMPARE(titles(*view.sharedVaults()), shared);
        // Setting the empty text on a new view changes nothing and must stay silent. The signal
        // goes by the text as given, not the trimmed one, so three blanks still count as one
        // change although the cards stay the same.
        QCOMPARE(searchChanged.count(), text.isEmpty() ? 0 : 1);

        // The filter stays while a list is replaced.
        Storage::vaults.set(makeVaultList(*Storage::vaults.value()));
        QCOMPARE(titles(*view.ownVaults()), own);
    }

    // The vaultUUID column holds what the route receives: the vault's own id for an own vault, but
    // the share's id for a shared one, so "s-8" and not "v-8". The sharedVault flag travels as the
    // text "true" or "false".
    void openVault_data() {
        QTest::addColumn<QString>("search");
        QTest::addColumn<int>("section");
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("vaultUUID");
        QTest::addColumn<QString>("sharedVault");
        QTest::newRow("own by id") << QString() << int(ViewVaults::Own) << 1 << u"v-2"_s << u"false"_s;
        QTest::newRow("shared by share id")
            << QString() << int(ViewVaults::Shared) << 0 << u"s-8"_s << u"true"_s;
        // Rows count the cards shown, not the positions in the list.
        QTest::newRow("own while filtered")
            << u"gear"_s << int(ViewVaults::Own) << 0 << u"v-3"_s << u"false"_s;
        // The filter "fam" hides "Team work", which is first in the list, so row 0 now means
        // "Family" and its share id "s-9".
        QTest::newRow("shared while filtered")
            << u"fam"_s << int(ViewVaults::Shared) << 0 << u"s-9"_s << u"true"_s;
    }
    void openVault() {
        QFETCH(QString, search);
        QFETCH(int, section);
        QFETCH(int, row);
        QFETCH(QString, vaultUUID);
        QFETCH(QString, sharedVault);
        Storage::vaults.set(makeVaultList({makeVault(u"v-1"_s, u"Work"_s), makeVault(u"v-2"_s, u"Private"_s),
                                           makeVault(u"v-3"_s, u"Network gear"_s)}));
        Storage::vaultShares.set(makeSharedVaultList({makeSharedVault(u"v-8"_s, u"s-8"_s, u"Team work"_s),
                                                      makeSharedVault(u"v-9"_s, u"s-9"_s, u"Family"_s)}));
        ViewVaults view;
        view.setSearchText(search);
        QSignalSpy entered(&view, &ViewVaults::enterRequested);
        QSignalSpy password(&view, &ViewVaults::accessPasswordRequested);
        QSignalSpy replaced(RouteHelper::instance(), &RouteHelper::replaceRequested);
        const auto detailRoute = RouteHelper::find(u"/vault"_s);
        // QtTest fails a test whose announced message never comes, so the warning may be announced
        // only when the route has no page. It must be announced before openVault(), which triggers
        // it.
        if (!detailRoute) {
            QTest::ignoreMessage(QtWarningMsg, "No page for route /vault");
        }

        view.openVault(section, row);

        QCOMPARE(password.count(), 0);
        QCOMPARE(entered.count(), 1);
        QCOMPARE(entered.first().at(0).toString(), vaultUUID);
        QCOMPARE(entered.first().at(1).toString(), sharedVault);
        // enterRequested comes in either case, but the route is replaced only when a page for it
        // is registered. The second signal argument carries the route parameters, which must agree
        // with those of enterRequested.
        if (detailRoute) {
            QCOMPARE(replaced.count(), 1);
            const QVariantMap parameters = replaced.first().at(1).toMap();
            QCOMPARE(parameters.value(u"vaultUUID"_s).toString(), vaultUUID);
            QCOMPARE(parameters.value(u"sharedVault"_s).toString(), sharedVault);
        } else {
            QCOMPARE(replaced.count(), 0);
        }
    }

    void passwordAsksBeforeEntering_data() {
        QTest::addColumn<int>("section");
        QTest::addColumn<int>("row");
        // Row 1 is the locked one. Row 0 has no password, so using the wrong row would enter it
        // and fail the test.
        QTest::newRow("own") << int(ViewVaults::Own) << 1;
        QTest::newRow("shared") << int(ViewVaults::Shared) << 0;
    }
    void passwordAsksBeforeEntering() {
        QFETCH(int, section);
        QFETCH(int, row);
        Storage::vaults.set(makeVaultList(
            {makeVault(u"v-1"_s, u"Open"_s), makeVault(u"v-2"_s, u"Locked"_s, u"$2b$10$hash"_s)}));
        Storage::vaultShares.set(
            makeSharedVaultList({makeSharedVault(u"v-8"_s, u"s-8"_s, u"Locked shared"_s, u"$2b$10$hash"_s)}));
        ViewVaults view;
        QSignalSpy entered(&view, &ViewVaults::enterRequested);
        QSignalSpy password(&view, &ViewVaults::accessPasswordRequested);
        QSignalSpy replaced(RouteHelper::instance(), &RouteHelper::replaceRequested);

        view.openVault(section, row);
        QCOMPARE(entered.count(), 0);
        QCOMPARE(replaced.count(), 0);
        QCOMPARE(password.count(), 1);
        // The request carries section and row, which is all the dialog needs to call enterVault()
        // for the same card later.
        QCOMPARE(password.first().at(0).toInt(), section);
        QCOMPARE(password.first().at(1).toInt(), row);

        // What the dialog runs once it accepted the password.
        if (!RouteHelper::find(u"/vault"_s)) {
            QTest::ignoreMessage(QtWarningMsg, "No page for route /vault");
        }
        // enterVault() goes in although the record still has its hash. The question is asked
        // earlier, in openVault(), so code calling enterVault() directly must have settled the
        // password first.
        view.enterVault(static_cast<ViewVaults::Section>(section), row);
        QCOMPARE(entered.count(), 1);
        QCOMPARE(entered.first().at(0).toString(), section == ViewVaults::Own ? u"v-2"_s : u"s-8"_s);
    }

    void cardsThatDoNotExistOpenNothing_data() {
        QTest::addColumn<int>("section");
        QTest::addColumn<int>("row");
        // The own list has one vault, so 0 is its last valid row and 1 the first one past the end.
        QTest::newRow("row past the end") << int(ViewVaults::Own) << 1;
        QTest::newRow("negative row") << int(ViewVaults::Own) << -1;
        QTest::newRow("empty section") << int(ViewVaults::Shared) << 0;
        // openVault() takes plain integers, so a value that is no Section can reach it and has to
        // be ignored like a bad row.
        QTest::newRow("unknown section") << 2 << 0;
    }
    void cardsThatDoNotExistOpenNothing() {
        QFETCH(int, section);
        QFETCH(int, row);
        Storage::vaults.set(makeVaultList({makeVault(u"v-1"_s, u"Work"_s)}));
        ViewVaults view;
        QSignalSpy entered(&view, &ViewVaults::enterRequested);
        QSignalSpy password(&view, &ViewVaults::accessPasswordRequested);
        view.openVault(section, row);
        QCOMPARE(entered.count(), 0);
        QCOMPARE(password.count(), 0);
    }

private:
    std::unique_ptr<AppFixture> m_fixture;
};

// The font work in iconGlyphs() needs a GUI application, which QTEST_MAIN creates when Qt Gui is
// linked. The class is declared in a .cpp file, so its moc output has to be included after it.
QTEST_MAIN(TestViewVaults)
#include "tst_view_vaults.moc"
