/*
 * Drives the vault screen through a real root window, using clicks and key presses, and checks
 * what appears on screen, in the entry editor and on the clipboard. Before each test, init()
 * builds a fixture, fills the static Storage with one own and one shared vault, and opens the
 * vault list; cleanup() takes this down in reverse. The tests therefore all start at the list with
 * the same two entries, and the row numbers they use depend on the order given in init(). Screen
 * changes are polled for, since pages and panels may appear later than the input that opens them.
 */
#include "app_fixture.h"
#include "signed_in_window.h"

#include <api.h>
#include <memory>
#include <QClipboard>
#include <QGuiApplication>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <screens/entry_editor.h>
#include <screens/view_vault_detail.h>
#include <shell/app_routes.h>
#include <shell/app_style.h>
#include <storage.h>

// A statically linked QML module has to be referenced by name, or the linker can drop it and the
// QML that the root window loads would not find its types.
Q_IMPORT_QML_PLUGIN(TessalyPlugin)

using namespace tessaly;
using namespace tessaly::test;
using namespace Qt::StringLiterals;

namespace {} // namespace

// The vault screen in the real root, offscreen, driven by clicks and keys.
class TestVaultDetailUi : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs once before the first init(), so the style is chosen before any root window loads its
    // QML.
    void initTestCase() { useAppStyle(); }

    // Runs before each test and each data row. Storage is filled before the route is opened, so
    // the list has its cards when the wait at the end looks for them.
    void init() {
        API::reset();
        pointServiceAtNothing();
        m_fixture = std::make_unique<AppFixture>();
        QVERIFY(m_fixture->start());
        Storage::userId = u"user-1"_s;
        auto vault = makeVault(u"v-1"_s, u"Private"_s);
        // The order matters: Mail becomes entryRow_0 and Bank entryRow_1. The tests click or step
        // to row 1 and expect Bank, bob and pw-b.
        vault->entries.set(
            makeEntryList({makeEntry(u"a"_s, u"Mail"_s, u"ann"_s, u"https://mail"_s, {}, u"pw-a"_s),
                           makeEntry(u"b"_s, u"Bank"_s, u"bob"_s, {}, {}, u"pw-b"_s)}));
        Storage::vaults.set(makeVaultList({vault}));
        Storage::vaultShares.set(makeSharedVaultList({makeSharedVault(u"v-8"_s, u"s-8"_s, u"Team"_s)}));
        m_root = std::make_unique<RootWindow>();
        QVERIFY(m_root->load());
        RouteHelper::restartAt(u"/vaults"_s);
        // A failure here stops the test before its body, so the test bodies can click the card at
        // once.
        QTRY_VERIFY(m_root->item(u"vaultCard_0_0"_s));
    }
    void cleanup() {
        // The window goes first, while the Storage data and the fixture its screens were built on
        // still exist.
        m_root.reset();
        Storage::vaults.set(makeVaultList());
        Storage::vaultShares.set(makeSharedVaultList());
        Storage::userId.reset();
        m_fixture.reset();
    }

    void cardOpensTheVault_data() {
        QTest::addColumn<QString>("card");
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("owner"); // only the owner has the share and settings buttons
        // Card names carry the section and then the position: 0_0 is the first own vault, 1_0 the
        // first shared one.
        QTest::newRow("own") << u"vaultCard_0_0"_s << u"Vault: Private"_s << true;
        QTest::newRow("shared") << u"vaultCard_1_0"_s << u"Shared-Vault: Team"_s << false;
    }
    void cardOpensTheVault() {
        QFETCH(QString, card);
        QFETCH(QString, title);
        QFETCH(bool, owner);
        RootWindow& root = *m_root;
        root.click(root.item(card));
        QTRY_VERIFY(root.item(u"vaultTitle"_s));
        QCOMPARE(root.item(u"vaultTitle"_s)->property("text").toString(), title);
        // Comparing presence with the flag checks both ways: an owner without the button fails,
        // and so does a shared vault that shows it.
        QCOMPARE(root.item(u"shareButton"_s) != nullptr, owner);
        QCOMPARE(root.item(u"settingsButton"_s) != nullptr, owner);
        QVERIFY(root.item(u"infoButton"_s));

        // Back leaves for the list, with nothing behind it.
        root.click(root.item(u"backButton"_s));
        QTRY_VERIFY(root.item(u"vaultCard_0_0"_s));
        // A depth of 1 means the vault page was left, not covered by a second list page on top of
        // it.
        QCOMPARE(root.depth(), 1);
    }

    void rowsOpenThePanels() {
        RootWindow& root = *m_root;
        root.click(root.item(u"vaultCard_0_0"_s));
        QTRY_VERIFY(root.item(u"entryRow_1"_s));
        // The editor behind the panels is read directly, so that its state can be compared with
        // what the screen shows.
        auto* view = root.find(u"viewVaultDetail"_s)->property("editor").value<EntryEditor*>();
        QVERIFY(view);

        root.click(root.item(u"entryRow_1"_s));
        QTRY_VERIFY(root.item(u"editPanel"_s));
        QCOMPARE(view->name(), u"Bank"_s);
        QVERIFY(!root.item(u"addPanel"_s));
        // The password field masks until the eye is pressed.
        auto* password = root.item(u"editPanel_field_%1"_s.arg(int(EntryEditor::PasswordField)));
        QVERIFY(password);
        QCOMPARE(password->property("echoMode").toInt(), 2); // TextInput.Password
        root.click(root.item(u"editPanel_passwordToggle"_s));
        // 0 is TextInput.Normal, so the password is now readable.
        QTRY_COMPARE(password->property("echoMode").toInt(), 0);

        // Esc closes the panel; Ctrl+N opens an empty add panel.
        QTest::keyClick(root.window, Qt::Key_Escape);
        QTRY_VERIFY(!root.item(u"editPanel"_s));
        QTest::keyClick(root.window, Qt::Key_N, Qt::ControlModifier);
        QTRY_VERIFY(root.item(u"addPanel"_s));
        // Bank was loaded in this same editor a moment ago, so an empty name shows that opening
        // the add panel clears it. The password was also made visible above, and that must not
        // carry over to the new entry.
        QCOMPARE(view->name(), QString());
        QVERIFY(!view->passwordVisible());
    }

    void searchNarrowsTheRows() {
        RootWindow& root = *m_root;
        root.click(root.item(u"vaultCard_0_0"_s));
        QTRY_VERIFY(root.item(u"entryRow_1"_s));
        QTest::keyClick(root.window, Qt::Key_F, Qt::ControlModifier);
        QQuickItem* search = root.item(u"entrySearchField"_s);
        // Keys go to the window and reach the item with focus, so typing has to wait until the
        // search field has it.
        QTRY_VERIFY(search->hasActiveFocus());
        // The entry is called Bank; typing it in capitals shows that the search ignores case.
        for (const char c : std::string("BANK")) {
            QTest::keyClick(root.window, c);
        }
        // Rows are renumbered after filtering: Bank moves from row 1 to row 0, so it is row 1 that
        // disappears.
        QTRY_VERIFY(!root.item(u"entryRow_1"_s));
        QVERIFY(root.item(u"entryRow_0"_s));
        // The model itself must shrink to one entry; hiding a row on screen would leave the count
        // at 2.
        QCOMPARE(
            root.find(u"viewVaultDetail"_s)->property("entries").value<QObject*>()->property("count").toInt(),
            1);
    }

    // A clicked row becomes the current one, so the keys that copy act on the entry on screen.
    void clickedRowIsTheOneKeysCopyFrom() {
        RootWindow& root = *m_root;
        root.click(root.item(u"vaultCard_0_0"_s));
        QTRY_VERIFY(root.item(u"entryRow_1"_s));
        // The clipboard belongs to the whole process, and text copied by another test could
        // otherwise satisfy the check at the end.
        QGuiApplication::clipboard()->clear();
        root.click(root.item(u"entryRow_1"_s));
        QTRY_VERIFY(root.item(u"editPanel"_s));
        QCOMPARE(root.item(u"entryList"_s)->property("currentIndex").toInt(), 1);
        QVERIFY(root.item(u"entryRow_1"_s)->property("highlighted").toBool());
        QVERIFY(!root.item(u"entryRow_0"_s)->property("highlighted").toBool());
        // The panel is closed first because Ctrl+C inside a text field belongs to that field.
        QTest::keyClick(root.window, Qt::Key_Escape);
        QTRY_VERIFY(!root.item(u"editPanel"_s));
        QTest::keyClick(root.window, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(), u"pw-b"_s);
    }

    // Arrow keys move through the rows, Enter opens one, Ctrl+B and Ctrl+C copy from it; inside a
    // text field Ctrl+C is the field's own.
    void keyboard() {
        RootWindow& root = *m_root;
        root.click(root.item(u"vaultCard_0_0"_s));
        QTRY_VERIFY(root.item(u"entryRow_1"_s));
        QGuiApplication::clipboard()->clear();
        QTest::keyClick(root.window, Qt::Key_F, Qt::ControlModifier);
        QTest::keyClick(root.window, Qt::Key_Down);
        QTest::keyClick(root.window, Qt::Key_Down);
        // The two presses after Ctrl+F end on index 1, the Bank row, which the copies and Enter
        // below act on.
        QCOMPARE(root.item(u"entryList"_s)->property("currentIndex").toInt(), 1);
        QTest::keyClick(root.window, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(), u"pw-b"_s);
        QTest::keyClick(root.window, Qt::Key_B, Qt::ControlModifier);
        // The clipboard held pw-b until now, so bob can only come from Ctrl+B.
        QCOMPARE(QGuiApplication::clipboard()->text(), u"bob"_s);
        QTest::keyClick(root.window, Qt::Key_Return);
        QTRY_VERIFY(root.item(u"editPanel"_s));
        auto* editor = root.find(u"viewVaultDetail"_s)->property("editor").value<EntryEditor*>();
        QCOMPARE(editor->name(), u"Bank"_s);

        // In the search field Ctrl+C copies the field's selection, not a password.
        QTest::keyClick(root.window, Qt::Key_F, Qt::ControlModifier);
        for (const char c : std::string("xyz")) {
            QTest::keyClick(root.window, c);
        }
        // The clipboard still holds bob here and xyz occurs in no entry, so finding xyz afterwards
        // proves that the selection was copied.
        QTest::keyClick(root.window, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(root.window, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(), u"xyz"_s);
    }

private:
    // Declared before m_root and so destroyed after it, the same order that cleanup() uses.
    std::unique_ptr<AppFixture> m_fixture;
    std::unique_ptr<RootWindow> m_root;
};

QTEST_MAIN(TestVaultDetailUi)
#include "tst_vault_detail_ui.moc"
