/*
 * Exercises the vault list, the access password dialog, the account menu and the settings through
 * clicks and typing on the real root window. Before each test, init fills Storage by hand as if a
 * sign-in had taken place, then loads the window and goes to the vault list; cleanup takes it
 * apart in reverse. The tests act on items by objectName and compare the page with Storage,
 * RouteHelper and the theme or language singletons. Layout, popups and dialogs settle over time,
 * so results that depend on them are polled with QTRY macros before the next click relies on them.
 */
#include "app_fixture.h"
#include "signed_in_window.h"

#include <api.h>
#include <app_config.h>
#include <key_value_store.h>
#include <memory>
#include <QAccessible>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <screens/view_vaults.h>
#include <shell/app_routes.h>
#include <shell/app_style.h>
#include <shell/app_theme.h>
#include <shell/localization.h>
#include <shell/update_state.h>
#include <storage.h>

Q_IMPORT_QML_PLUGIN(TessalyPlugin)

using namespace tessaly;
using namespace tessaly::test;
using namespace Qt::StringLiterals;

namespace {

// Limit for the wait on sign-out, in milliseconds, well above the usual QTRY limit of five
// seconds.
constexpr int callTimeoutMs = 30'000;

// Reads the titles in row order until a number is missing, so the rows of a section have to be
// numbered from 0 without gaps. Section 0 holds the person's own vaults and section 1 the shared
// ones; a section without cards gives an empty list.
QStringList cardTitles(const RootWindow& root, int section) {
    QStringList out;
    for (int row = 0;; ++row) {
        // Section 1, row 0 becomes "vaultCard_1_0".
        QQuickItem* card = root.item(u"vaultCard_%1_%2"_s.arg(section).arg(row));
        if (!card) {
            return out;
        }
        out << card->property("title").toString();
    }
}

} // namespace

// The signed-in screens as the person uses them: the real root offscreen, driven by clicks
// and typing.
class TestSignedInUi : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { useAppStyle(); }

    // The order matters: the fixture starts first, Storage is filled next, and the window loads
    // last so that its pages find the data already in place. A failed QVERIFY here makes QTest
    // pass over the test function.
    void init() {
        API::reset();
        pointServiceAtNothing();
        m_fixture = std::make_unique<AppFixture>();
        QVERIFY(m_fixture->start());
        Storage::userEmail = u"ann@example.org"_s;
        Storage::userCreatedAt = 1'700'000'000'000;
        // The tests rely on these positions. "vaultCard_0_1" is "Private", the only vault with an
        // access password hash, and with the shared one below there are four cards in all.
        Storage::vaults.set(makeVaultList({makeVault(u"v-1"_s, u"Work"_s),
                                           makeVault(u"v-2"_s, u"Private"_s, u"$2b$10$hash"_s, true),
                                           makeVault(u"v-3"_s, u"Network gear"_s)}));
        // The two ids differ on purpose, so that a test can tell which of them is reported when
        // the vault is entered.
        Storage::vaultShares.set(makeSharedVaultList({makeSharedVault(u"v-9"_s, u"s-9"_s, u"Team work"_s)}));
        m_root = std::make_unique<RootWindow>();
        QVERIFY(m_root->load());
        RouteHelper::goTo(u"/vaults"_s);
        QVERIFY(m_root->currentPage());
        QCOMPARE(m_root->currentPage()->objectName(), u"VaultsView"_s);
    }
    void cleanup() {
        // The window goes first, so its pages are destroyed while the fixture beneath them still
        // exists.
        m_root.reset();
        m_fixture.reset();
        AppConfig::setCurrent({});
        API::reset();
    }

    void vaultListShowsCardsAndHeadings() {
        RootWindow& root = *m_root;
        QCOMPARE(root.item(u"ownVaultsHeading"_s)->property("text").toString(), u"Your vaults"_s);
        QCOMPARE(root.item(u"sharedVaultsHeading"_s)->property("text").toString(), u"Shared with you"_s);
        QCOMPARE(cardTitles(root, 0), (QStringList{u"Work"_s, u"Private"_s, u"Network gear"_s}));
        QCOMPARE(cardTitles(root, 1), QStringList{u"Team work"_s});

        QQuickItem* card = root.item(u"vaultCard_0_0"_s);
        QCOMPARE(card->size(), QSizeF(380, 250));
        // Cards flow left to right, 10 apart.
        QQuickItem* next = root.item(u"vaultCard_0_1"_s);
        // 390 is the card's width of 380 plus the gap of 10. It is polled because the cards reach
        // their places only once the layout has run.
        QTRY_COMPARE(next->x() - card->x(), 390.0);
        QCOMPARE(next->y(), card->y());
        QVERIFY(root.find(u"vaultCardLocked"_s) != nullptr);

        QQuickItem* search = root.item(u"searchField"_s);
        QQuickItem* add = root.item(u"addVaultButton"_s);
        // The search field leaves 170 of the row's width free, and the check after this one makes
        // sure the add button reaches further right than the field.
        QCOMPARE(search->width(), search->parentItem()->width() - 170);
        QVERIFY(add->mapToScene(QPointF(add->width(), 0)).x() >
                search->mapToScene(QPointF(search->width(), 0)).x());
    }

    void emptyListsStillShowBothHeadings() {
        // Waits for the three own cards and the shared one first, so that the zero at the end
        // shows cards being removed and not a list that was never filled.
        QTRY_COMPARE(m_root->itemsStartingWith(u"vaultCard_"_s).size(), 4);
        Storage::vaults.set(makeVaultList());
        Storage::vaultShares.set(makeSharedVaultList());
        QVERIFY(m_root->item(u"ownVaultsHeading"_s));
        QVERIFY(m_root->item(u"sharedVaultsHeading"_s));
        QTRY_COMPARE(m_root->itemsStartingWith(u"vaultCard_"_s).size(), 0);
    }

    void longListsScroll() {
        std::vector<VaultPtr> many;
        for (int i = 0; i < 30; ++i) {
            many.push_back(makeVault(u"v-%1"_s.arg(i), u"Vault %1"_s.arg(i)));
        }
        // Replaces only the person's own vaults. The shared vault from init stays, which makes its
        // card the last one on the page.
        Storage::vaults.set(makeVaultList(many));
        QQuickItem* scroller = m_root->item(u"vaultsScroller"_s);
        QTRY_VERIFY(scroller->property("contentHeight").toReal() > scroller->height());

        // Scrolled to the end, the shared section's last card is in view.
        QQuickItem* last = m_root->item(u"vaultCard_1_0"_s);
        // The card's lower edge, in the scroller's coordinates, lies below the visible area.
        // Without this check the one after scrolling would prove nothing.
        QVERIFY(last->mapToItem(scroller, QPointF(0, last->height())).y() > scroller->height());
        // This is the furthest position the view can scroll to. With content 2600 high in a view
        // of 600 it is 2000, which puts the content's lower edge at 600, the bottom of the view.
        scroller->setProperty("contentY", scroller->property("contentHeight").toReal() - scroller->height());
        QVERIFY(last->mapToItem(scroller, QPointF(0, last->height())).y() <= scroller->height());
    }

    void typingInTheSearchFieldFiltersTheCards() {
        RootWindow& root = *m_root;
        QQuickItem* search = root.item(u"searchField"_s);
        root.click(search);
        QTRY_VERIFY(search->hasActiveFocus());
        root.type(u"WORK"_s);
        QCOMPARE(search->property("text").toString(), u"WORK"_s);
        // The match ignores case and looks anywhere in the title: "WORK" finds "Work" and the
        // middle of "Network gear", and drops "Private". With "Team work" that leaves three cards.
        QTRY_COMPARE(cardTitles(root, 0), (QStringList{u"Work"_s, u"Network gear"_s}));
        QCOMPARE(cardTitles(root, 1), QStringList{u"Team work"_s});
        QTRY_COMPARE(root.itemsStartingWith(u"vaultCard_"_s).size(), 3);

        // One Backspace for each of the four letters; an empty search brings all cards back.
        for (int i = 0; i < 4; ++i) {
            QTest::keyClick(root.window, Qt::Key_Backspace);
        }
        QTRY_COMPARE(cardTitles(root, 0).size(), 3);
    }

    void tappingCardsAndTheAddButton() {
        RootWindow& root = *m_root;
        auto* view = qobject_cast<ViewVaults*>(root.find(u"viewVaults"_s));
        QVERIFY(view);
        // The spies are connected before the first click, and their counts run on through the
        // whole test.
        QSignalSpy entered(view, &ViewVaults::enterRequested);
        QSignalSpy password(view, &ViewVaults::accessPasswordRequested);
        QSignalSpy add(view, &ViewVaults::addRequested);

        root.click(root.item(u"vaultCard_0_1"_s)); // "Private" has an access password
        QCOMPARE(password.count(), 1);
        QCOMPARE(entered.count(), 0);
        QTRY_VERIFY(root.item(u"vaultAccessPasswordCancel"_s));
        // QPointer becomes null when the object is destroyed, so waiting for it below proves that
        // the dialog is gone and not merely hidden.
        const QPointer<QObject> dialog = root.find(u"vaultAccessPasswordDialog"_s);
        QVERIFY(dialog);
        root.click(root.item(u"vaultAccessPasswordCancel"_s));
        QTRY_VERIFY(!dialog);
        // Cancelling must not let the person into the vault.
        QCOMPARE(entered.count(), 0);

        root.click(root.item(u"addVaultButton"_s));
        QCOMPARE(add.count(), 1);
        // The add button's chooser, which Esc closes again.
        QPointer<QObject> chooser;
        // The assignment sits inside the macro so that the lookup is repeated until the dialog
        // exists.
        QTRY_VERIFY((chooser = root.find(u"createOrAddVaultDialog"_s)) != nullptr);
        QTest::keyClick(root.window, Qt::Key_Escape);
        QTRY_VERIFY(!chooser);

        // Entering replaces the list with the vault's screen.
        root.click(root.item(u"vaultCard_1_0"_s));
        QCOMPARE(entered.count(), 1);
        // The shared card reports the second id given to makeSharedVault, not "v-9". The other
        // argument is compared as text, in which a true value reads "true".
        QCOMPARE(entered.first().at(0).toString(), u"s-9"_s);
        QCOMPARE(entered.first().at(1).toString(), u"true"_s);
        QTRY_VERIFY(root.item(u"vaultTitle"_s));
    }

    // A locked card opens the access password dialog; a wrong password shows its error line,
    // the right one closes it and the vault's screen replaces the list.
    void lockedCardAsksForTheAccessPassword() {
        RootWindow& root = *m_root;
        // bcrypt of "Vault password" at cost 5.
        Storage::vaults.set(
            makeVaultList({makeVault(u"v-1"_s, u"Work"_s),
                           makeVault(u"v-2"_s, u"Private"_s,
                                     u"$2a$05$ImHOzz.v4XNBD4svqr0ace0Y8Ktq6v1fa9CuWXAVnaYi76HdksKr2"_s)}));
        // The list was replaced while the page was open, so the new cards have to be there before
        // one of them is clicked.
        QTRY_COMPARE(cardTitles(root, 0), (QStringList{u"Work"_s, u"Private"_s}));
        root.click(root.item(u"vaultCard_0_1"_s));
        QTRY_VERIFY(root.item(u"vaultAccessPasswordField"_s));
        const QPointer<QObject> dialog = root.find(u"vaultAccessPasswordDialog"_s);
        QVERIFY(dialog);
        QCOMPARE(dialog->property("title").toString(), u"Password required"_s);
        // The window keeps a list of its open dialogs. It holds one entry now and has to be empty
        // again at the end, or a closed dialog would still be counted.
        QCOMPARE(root.window->property("openDialogs").toList().size(), 1);
        QQuickItem* field = root.item(u"vaultAccessPasswordField"_s);
        QVERIFY(field);
        // The dialog focuses its field by itself; letters typed earlier would go elsewhere.
        QTRY_VERIFY(field->hasActiveFocus());
        QVERIFY(!root.item(u"vaultAccessPasswordError"_s));

        root.type(u"wrong"_s);
        QCOMPARE(field->property("text").toString(), u"wrong"_s);
        // Masked, and nothing typed reaches assistive technology.
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(field);
        QVERIFY(accessible && accessible->state().passwordEdit);
        // Named by its label; what was typed is in no text a client can read.
        QCOMPARE(accessible->text(QAccessible::Name), u"Vault password"_s);
        QVERIFY(!accessible->text(QAccessible::Description).contains(u"wrong"_s));
        QVERIFY(accessible->text(QAccessible::Value).isEmpty());
        // Through a text interface a client could read the field's content piece by piece, so for
        // the masked field there must be none.
        QVERIFY(!accessible->textInterface());
        QQuickItem* enterButton = root.item(u"vaultAccessPasswordEnter"_s);
        QCOMPARE(enterButton->property("text").toString(), u"Unlock"_s);
        root.click(enterButton);
        QTRY_VERIFY(root.item(u"vaultAccessPasswordError"_s));
        QCOMPARE(root.item(u"vaultAccessPasswordError"_s)->property("text").toString(),
                 u"Incorrect password. Please try again."_s);
        // A wrong password is left in the field and the page stays the same, so the person can try
        // again.
        QCOMPARE(field->property("text").toString(), u"wrong"_s);
        QCOMPARE(root.currentPage()->objectName(), u"VaultsView"_s);

        // The field still holds "wrong". Without clearing it, the next text would be added to the
        // old one and fail again.
        field->setProperty("text", QString());
        root.click(field);
        QTRY_VERIFY(field->hasActiveFocus());
        root.type(u"Vault password"_s);
        QCOMPARE(field->property("text").toString(), u"Vault password"_s);
        // Enter in the field unlocks, as the button does.
        QTest::keyClick(root.window, Qt::Key_Return);
        QTRY_COMPARE(root.currentPage()->objectName(), u"VaultDetailView"_s);
        // The depth stays at one: the vault's screen takes the list's place on the stack and is
        // not put on top of it.
        QCOMPARE(root.depth(), 1);
        QCOMPARE(RouteHelper::currentRoute, std::optional<QString>(u"/vault"_s));
        QTRY_VERIFY(root.item(u"vaultTitle"_s));
        QTRY_VERIFY(!dialog);
        QCOMPARE(root.window->property("openDialogs").toList().size(), 0);
    }

    // A hash that cannot be checked shows the error line and opens nothing.
    void unusableHashKeepsTheVaultClosed() {
        RootWindow& root = *m_root;
        root.click(root.item(u"vaultCard_0_1"_s)); // "$2b$10$hash"
        QTRY_VERIFY(root.item(u"vaultAccessPasswordField"_s));
        QTRY_VERIFY(root.item(u"vaultAccessPasswordField"_s)->hasActiveFocus());
        const QPointer<QObject> dialog = root.find(u"vaultAccessPasswordDialog"_s);
        QVERIFY(dialog);
        root.type(u"anything"_s);
        // Has to be set up before the click that causes the warning. The text must match exactly,
        // and the test also fails if the warning does not come, so rewording it in the application
        // means changing it here.
        QTest::ignoreMessage(QtWarningMsg,
                             "The vault's access password hash is not a bcrypt hash that can be checked");
        root.click(root.item(u"vaultAccessPasswordEnter"_s));
        QTRY_VERIFY(root.item(u"vaultAccessPasswordError"_s));
        // The hash has the beginning of a bcrypt string but no full salt and digest, so no
        // password can match it. Such a vault has to stay closed, not open for want of a check.
        QCOMPARE(root.currentPage()->objectName(), u"VaultsView"_s);
        // Esc cancels.
        QTest::keyClick(root.window, Qt::Key_Escape);
        QTRY_VERIFY(!dialog);
        QCOMPARE(root.currentPage()->objectName(), u"VaultsView"_s);
    }

    // Sign-out closes the dialog with everything else.
    void restartClosesTheDialog() {
        RootWindow& root = *m_root;
        root.click(root.item(u"vaultCard_0_1"_s));
        QTRY_VERIFY(root.item(u"vaultAccessPasswordField"_s));
        const QPointer<QObject> dialog = root.find(u"vaultAccessPasswordDialog"_s);
        QVERIFY(dialog);
        // Makes sure the dialog is registered before the restart, so that the zero at the end
        // shows it was taken out.
        QCOMPARE(root.window->property("openDialogs").toList().size(), 1);
        RouteHelper::restartAt(u"/auth/login"_s);
        QTRY_COMPARE(root.currentPage()->objectName(), u"LoginView"_s);
        QTRY_VERIFY(!dialog);
        QCOMPARE(root.window->property("openDialogs").toList().size(), 0);
    }

    void accountMenuLeadsToTheSettings() {
        RootWindow& root = *m_root;
        QVERIFY(!root.item(u"accountUpdateDot"_s));
        root.click(root.item(u"accountButton"_s));
        // "opened" is true only after the opening transition, when the entries have stopped moving
        // and can be clicked at their final place.
        QTRY_VERIFY(root.find(u"accountMenu"_s)->property("opened").toBool());
        QQuickItem* entry = root.item(u"settingsEntry"_s);
        QVERIFY(entry);
        QCOMPARE(entry->height(), 48.0);
        QCOMPARE(entry->property("text").toString(), u"Settings"_s);
        root.click(entry);

        QTRY_COMPARE(root.currentPage()->objectName(), u"SettingsView"_s);
        // Settings replaces the vault list, so the back button below has to navigate to the list
        // again; there is no page underneath to return to.
        QCOMPARE(root.depth(), 1);
        QCOMPARE(RouteHelper::currentRoute, std::optional<QString>(u"/settings"_s));
        QCOMPARE(root.item(u"emailField"_s)->property("text").toString(), u"ann@example.org"_s);
        QVERIFY(!root.item(u"updateCard"_s));

        root.click(root.item(u"backButton"_s));
        QTRY_COMPARE(root.currentPage()->objectName(), u"VaultsView"_s);
    }

    void updateShowsTheRedDots() {
        RootWindow& root = *m_root;
        // Set while the page is already open, so the dot has to appear by a live change and not
        // only when a page is built.
        UpdateState::instance()->setAvailable(u"9.9.9"_s);
        QVERIFY(root.item(u"accountUpdateDot"_s));
        root.click(root.item(u"accountButton"_s));
        QTRY_VERIFY(root.item(u"settingsUpdateDot"_s));
        // Skipping the version keeps the dots; only the settings card goes.
        UpdateState::instance()->skip();
        QVERIFY(root.item(u"accountUpdateDot"_s));
        QVERIFY(root.item(u"settingsUpdateDot"_s));
    }

    void emailFieldTakesNoTyping() {
        RootWindow& root = *m_root;
        RouteHelper::goTo(u"/settings"_s);
        QQuickItem* email = root.item(u"emailField"_s);
        root.click(email);
        root.type(u"typed"_s);
        // The click must not give the field focus; the typed letters then find no way into it and
        // the address stays as stored.
        QVERIFY(!email->hasActiveFocus());
        QCOMPARE(email->property("text").toString(), u"ann@example.org"_s);
    }

    void darkModeSwitchByClick() {
        RootWindow& root = *m_root;
        RouteHelper::goTo(u"/settings"_s);
        // Kept so that the end of the test can show, by comparing pointers, that changing the
        // theme did not rebuild the page.
        QQuickItem* page = root.currentPage();
        QVERIFY(AppTheme::instance()->dark());
        QQuickItem* toggle = root.item(u"darkModeSwitch"_s);
        QVERIFY(toggle->property("checked").toBool());

        root.click(toggle);
        QTRY_VERIFY(!AppTheme::instance()->dark());
        // The click has to reach three places: the theme in use, the value in Storage and the
        // switch itself.
        QVERIFY(!Storage::appThemeDarkMode.value());
        QVERIFY(!toggle->property("checked").toBool());
        QCOMPARE(root.depth(), 1);
        QCOMPARE(root.currentPage(), page);
        // Wait for the save before reading the store, so that the check covers the choice that was
        // kept and not only the value in memory.
        QVERIFY(Storage::store().waitForSaved());
        QCOMPARE(Storage::store().readBool(u"useDarkTheme"_s), std::optional<bool>(false));

        // The switch follows a change made elsewhere.
        Storage::appThemeDarkMode.set(true);
        QVERIFY(toggle->property("checked").toBool());
    }

    void choosingGermanChangesTheTextsInPlace() {
        RootWindow& root = *m_root;
        RouteHelper::goTo(u"/settings"_s);
        QQuickItem* page = root.currentPage();
        QCOMPARE(root.item(u"accountDetailsTitle"_s)->property("text").toString(), u"Account details"_s);

        QQuickItem* combo = root.item(u"languageCombo"_s);
        QCOMPARE(combo->property("displayText").toString(), u"English"_s);
        root.click(combo);
        QTRY_VERIFY(root.item(u"languageOption_DE"_s));
        // The language in use is offered but cannot be chosen again, as in the menu on the login
        // page.
        QVERIFY(!root.item(u"languageOption_EN"_s)->isEnabled());
        root.click(root.item(u"languageOption_DE"_s));

        QTRY_COMPARE(Localization::instance()->languageCode(), u"DE"_s);
        QCOMPARE(root.item(u"accountDetailsTitle"_s)->property("text").toString(), u"Kontodetails"_s);
        QCOMPARE(root.item(u"changeLanguageTitle"_s)->property("text").toString(), u"Sprache"_s);
        QCOMPARE(root.item(u"settingsTitle"_s)->property("text").toString(), u"Einstellungen"_s);
        // Only the fixed beginning is compared, which leaves the rest of the text open.
        QVERIFY(
            root.item(u"registeredSince"_s)->property("text").toString().startsWith(u"Registriert seit "_s));
        QCOMPARE(combo->property("displayText").toString(), u"Deutsch"_s);
        QCOMPARE(root.depth(), 1);
        // The same page object at the same depth: the texts were replaced through their bindings,
        // without loading the page again.
        QCOMPARE(root.currentPage(), page);
    }

    void logoutFromTheMenuLeavesOnlyTheLogin() {
        RootWindow& root = *m_root;
        // Sets up a running session with a token, its time and the timer. Without them the checks
        // for their absence at the end would pass even if sign-out cleared nothing.
        Storage::setAuthToken(u"token-abc"_s);
        Storage::store().write(u"authTokenSign"_s, m_fixture->clock.now());
        Storage::startSessionTimer();

        root.click(root.item(u"accountButton"_s));
        QTRY_VERIFY(root.item(u"logoutEntry"_s));
        QCOMPARE(root.item(u"logoutEntry"_s)->property("text").toString(), u"Sign out"_s);
        root.click(root.item(u"logoutEntry"_s));

        QTRY_VERIFY_WITH_TIMEOUT(RouteHelper::currentRoute == std::optional<QString>(u"/auth/login"_s),
                                 callTimeoutMs);
        // No signed-in page may remain under the login, where going back could bring it up again.
        QCOMPARE(root.depth(), 1);
        QCOMPARE(root.currentPage()->objectName(), u"LoginView"_s);
        QVERIFY(!Storage::store().hasData(u"authToken"_s));
        QVERIFY(!Storage::sessionTimerActive());
    }

private:
    // Declared before the window, so that the window is destroyed first even if cleanup has not
    // run.
    std::unique_ptr<AppFixture> m_fixture;
    std::unique_ptr<RootWindow> m_root;
};

QTEST_MAIN(TestSignedInUi)
#include "tst_signed_in_ui.moc"
