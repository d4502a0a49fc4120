/*
 * Loads the whole application window for a signed-in person and examines it through Qt's
 * accessibility interfaces. A test goes to a route, opens menus or dialogs by mouse click where
 * needed, then looks controls up by object name and reads their name, role, state and text, or
 * triggers their actions. The helpers at the top walk the tree and perform presses, while
 * recordUpdate() collects in s_notified the text that change events carry. init() builds API
 * state, fixture, Storage and window in that order, and cleanup() takes the window down first.
 * Screens appear asynchronously, so many lookups are retried until they succeed.
 */
#include "app_fixture.h"
#include "auth_test_support.h"
#include "signed_in_window.h"

#include <api.h>
#include <app_config.h>
#include <memory>
#include <QAccessible>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <screens/view_login.h>
#include <screens/view_register.h>
#include <screens/view_vaults.h>
#include <shell/app_routes.h>
#include <shell/app_style.h>
#include <shell/localization.h>
#include <shell/update_state.h>
#include <storage.h>

using namespace tessaly;
using namespace tessaly::test;
using namespace Qt::StringLiterals;

namespace {

// Typed through toLatin1(), so it must stay within Latin-1 characters that have a key. Its first
// four characters are searched for on their own, so they must not occur in any text the tested
// screens show.
const QString typedPassword = u"hunter2-Geheim"_s;

// Null passes through, so the result of a lookup can be handed in directly and the caller checks
// once. Qt owns the returned interface; callers must not delete it or keep it beyond the life of
// its object.
QAccessibleInterface* accessible(QObject* object) {
    return object ? QAccessible::queryAccessibleInterface(object) : nullptr;
}

// Every interface under `node`, depth first, as a client walking the tree finds them.
void walk(QAccessibleInterface* node, QList<QAccessibleInterface*>& out, int depth = 0) {
    // The limit ends the walk if a node were ever its own descendant, which would otherwise
    // recurse until the stack is full. The start node has depth 0. Invisible nodes are collected
    // too, so callers filter by state where it matters.
    if (!node || depth > 64) {
        return;
    }
    out.append(node);
    for (int i = 0; i < node->childCount(); ++i) {
        walk(node->child(i), out, depth + 1);
    }
}

// The list holds plain pointers into the present state of the window. Take a new one after
// anything that opens or closes a screen or popup, since interfaces go away with their objects.
QList<QAccessibleInterface*> tree(QQuickWindow* window) {
    QList<QAccessibleInterface*> out;
    walk(accessible(window), out);
    return out;
}

// False for a null node and for one without an action interface, so callers need no checks of
// their own.
bool offersAction(QAccessibleInterface* node, const QString& action) {
    return node && node->actionInterface() && node->actionInterface()->actionNames().contains(action);
}

// Presses the control as switch access or voice control would; false when it offers no press.
bool press(QAccessibleInterface* node) {
    if (!offersAction(node, QAccessibleActionInterface::pressAction())) {
        return false;
    }
    // This goes straight to the control's action, with no pointer position or mouse event
    // involved. The returned true says only that the action was offered and called, so callers
    // check its effect themselves.
    node->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    return true;
}

// Everything a client can read of one interface as text.
QStringList readable(QAccessibleInterface* node) {
    QStringList out{node->text(QAccessible::Name), node->text(QAccessible::Value),
                    node->text(QAccessible::Description), node->text(QAccessible::Help)};
    // Not every node has a text interface, and a masked password field must not have one, so null
    // is an ordinary answer here.
    if (QAccessibleTextInterface* text = node->textInterface()) {
        out << text->text(0, text->characterCount());
        int start = 0;
        int end = 0;
        // With NoBoundary the call gives the whole text again, by a different method of the
        // interface. Clients may use either, so a leak through one of them must be seen. The two
        // offsets are outputs the call requires and are not used.
        out << text->textAtOffset(0, QAccessible::NoBoundary, &start, &end);
    }
    return out;
}

// The texts of the notifications a client would receive, with the object each came from.
QList<std::pair<QObject*, QString>> s_notified;
// Installed as Qt's update handler, so it runs inside the code that reports a change. The event
// belongs to the sender, so its text is copied out here. The type decides which subclass the cast
// may name, and events of other types are dropped because they carry no text of interest.
void recordUpdate(QAccessibleEvent* event) {
    QString text;
    switch (event->type()) {
    case QAccessible::TextInserted:
        text = static_cast<QAccessibleTextInsertEvent*>(event)->textInserted();
        break;
    case QAccessible::TextRemoved:
        text = static_cast<QAccessibleTextRemoveEvent*>(event)->textRemoved();
        break;
    case QAccessible::TextUpdated:
        // An update replaces one text by another, and either half could give away typed
        // characters, so both are kept.
        text = static_cast<QAccessibleTextUpdateEvent*>(event)->textInserted() +
               static_cast<QAccessibleTextUpdateEvent*>(event)->textRemoved();
        break;
    case QAccessible::ValueChanged:
        text = static_cast<QAccessibleValueChangeEvent*>(event)->value().toString();
        break;
    default:
        return;
    }
    // The object pointer is stored for comparison only. The object may be destroyed before a test
    // reads the list, so it must not be dereferenced there.
    s_notified.append({event->object(), text});
}

// The roles a control that takes the keyboard focus may have.
const QList<QAccessible::Role> controlRoles{
    QAccessible::EditableText, QAccessible::PushButton, QAccessible::CheckBox,
    QAccessible::ComboBox,     QAccessible::ButtonMenu, QAccessible::Link,
    QAccessible::MenuItem,     QAccessible::Button,     QAccessible::List};

} // namespace

// The screens as assistive technology finds them: the accessible tree of each screen, walked
// offscreen, with its names, roles, states and actions.
class TestAccessibility : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        useAppStyle();
        // Offscreen there is no platform bridge; this handler stands in for one and makes Qt
        // Quick build its interfaces.
        m_previousHandler = QAccessible::installUpdateHandler(&recordUpdate);
        // Makes Qt behave as if a client were connected; without it Qt Quick leaves out much of
        // its accessibility work. The handler is installed first so that no event is missed.
        QAccessible::setActive(true);
    }
    // Undoes initTestCase() in reverse order, so nothing is reported to recordUpdate() once the
    // tests are over.
    void cleanupTestCase() {
        QAccessible::setActive(false);
        QAccessible::installUpdateHandler(m_previousHandler);
    }

    // Runs before each test and each table row. The service address is changed before anything can
    // use it, so no row depends on a server. Storage is filled after the fixture has started and
    // before the window loads, so the screens find the account and vaults as they are built.
    void init() {
        API::reset();
        pointServiceAtNothing();
        s_notified.clear();
        m_fixture = std::make_unique<AppFixture>();
        QVERIFY(m_fixture->start());
        Storage::userEmail = u"ann@example.org"_s;
        Storage::userId = u"user-1"_s; // the owner of the own vaults below
        Storage::userCreatedAt = 1'700'000'000'000;
        // Card names hold section and row, so "vaultCard_0_0" is "Work", "vaultCard_0_1" is
        // "Private" and "vaultCard_1_0" the shared "Team". Only "Private" has a password hash and
        // the share flag. Tests on locked cards and on card marks depend on this order and on
        // these values.
        Storage::vaults.set(makeVaultList(
            {makeVault(u"v-1"_s, u"Work"_s), makeVault(u"v-2"_s, u"Private"_s, u"$2b$10$hash"_s, true)}));
        Storage::vaultShares.set(makeSharedVaultList({makeSharedVault(u"v-9"_s, u"s-9"_s, u"Team"_s)}));
        m_root = std::make_unique<RootWindow>();
        QVERIFY(m_root->load());
    }
    // The window goes first, while the fixture its screens were built on still exists. The
    // configuration and the API state are static and outlive both, so they are reset by hand.
    void cleanup() {
        m_root.reset();
        m_fixture.reset();
        AppConfig::setCurrent({});
        API::reset();
    }

    // The last three columns run in parallel: entry i of controls has role i and name i. In the
    // "login" row, index 3 is "keepLoggedInCheck", a CheckBox named "Keep me signed in". Add to
    // all three together, as the test reads roles and names by the index of controls and at() must
    // not go past the end.
    void focusableControlsAreNamed_data() {
        QTest::addColumn<QString>("route");
        // Clicked first, when not empty; several, separated by commas, are clicked in turn.
        QTest::addColumn<QString>("opener");
        QTest::addColumn<bool>("withUpdate"); // a newer version is offered
        // Controls that must be in the tree with this role and name.
        QTest::addColumn<QStringList>("controls");
        QTest::addColumn<QList<QAccessible::Role>>("roles");
        QTest::addColumn<QStringList>("names");
        using R = QAccessible::Role;
        QTest::newRow("login") << u"/auth/login"_s << QString() << false
                               << QStringList{u"emailField"_s,        u"passwordField"_s, u"passwordToggle"_s,
                                              u"keepLoggedInCheck"_s, u"loginButton"_s,   u"registerLink"_s,
                                              u"languageSwitcher"_s,  u"madeByLine"_s}
                               << QList<R>{R::EditableText, R::EditableText, R::PushButton, R::CheckBox,
                                           R::PushButton,   R::PushButton,   R::PushButton, R::Link}
                               << QStringList{u"E-mail address"_s,  u"Password"_s,
                                              u"Show password"_s,   u"Keep me signed in"_s,
                                              u"Sign in"_s,         u"No account yet? Register now"_s,
                                              u"Change language"_s, u"Made by Orvanta"_s};
        QTest::newRow("register") << u"/auth/register"_s << QString() << false
                                  << QStringList{u"passwordField"_s, u"passwordToggle"_s, u"repeatField"_s,
                                                 u"repeatToggle"_s,  u"registerButton"_s, u"loginLink"_s}
                                  << QList<R>{R::EditableText, R::PushButton, R::EditableText,
                                              R::PushButton,   R::PushButton, R::PushButton}
                                  << QStringList{u"Password"_s,        u"Show password"_s,
                                                 u"Repeat password"_s, u"Show password"_s,
                                                 u"Register"_s,        u"Already have an account? Sign in"_s};
        QTest::newRow("language menu")
            << u"/auth/login"_s << u"languageSwitcher"_s << false
            << QStringList{u"languageEntry_EN"_s, u"languageEntry_DE"_s} << QList<R>{R::MenuItem, R::MenuItem}
            << QStringList{u"English"_s, u"Deutsch"_s};
        // A vault card counts as a button, and its accessible name is the name of the vault, taken
        // from the records set in init().
        QTest::newRow("vaults") << u"/vaults"_s << QString() << false
                                << QStringList{u"accountButton"_s, u"searchField"_s, u"addVaultButton"_s,
                                               u"vaultCard_0_0"_s, u"vaultCard_1_0"_s}
                                << QList<R>{R::PushButton, R::EditableText, R::PushButton, R::PushButton,
                                            R::PushButton}
                                << QStringList{u"Account menu"_s, u"Search vaults"_s, u"Add"_s, u"Work"_s,
                                               u"Team"_s};
        QTest::newRow("account menu")
            << u"/vaults"_s << u"accountButton"_s << false << QStringList{u"settingsEntry"_s, u"logoutEntry"_s}
            << QList<R>{R::MenuItem, R::MenuItem} << QStringList{u"Settings"_s, u"Sign out"_s};
        QTest::newRow("vault") << u"/vaults"_s << u"vaultCard_0_0"_s << false
                               << QStringList{u"backButton"_s, u"entrySearchField"_s, u"addEntryButton"_s}
                               << QList<R>{R::PushButton, R::EditableText, R::PushButton}
                               << QStringList{u"Back"_s, u"Search entries"_s, u"Add entry"_s};
        QTest::newRow("create or join")
            << u"/vaults"_s << u"addVaultButton"_s << false
            << QStringList{u"createVaultOption"_s, u"joinVaultOption"_s} << QList<R>{R::Button, R::Button}
            << QStringList{u"Create vault"_s, u"Join vault"_s};
        // Two clicks lead here: the add button shows the choice between creating and joining, and
        // the chosen option then opens the dialog. The second opener does not exist until the
        // first has been clicked, so their order matters.
        QTest::newRow("create dialog")
            << u"/vaults"_s << u"addVaultButton,createVaultOption"_s << false
            << QStringList{u"createVaultName"_s, u"createVaultPassword"_s, u"iconTile_0"_s,
                           u"iconTile_9"_s,      u"createVaultCreate"_s,   u"createVaultCancel"_s}
            << QList<R>{R::EditableText, R::EditableText, R::Button, R::Button, R::PushButton, R::PushButton}
            << QStringList{u"Vault name"_s, u"Vault password"_s, u"Lock"_s,
                           u"Key"_s,        u"Create"_s,         u"Cancel"_s};
        QTest::newRow("join dialog") << u"/vaults"_s << u"addVaultButton,joinVaultOption"_s << false
                                     << QStringList{u"joinVaultCode"_s, u"joinVaultJoin"_s,
                                                    u"joinVaultCancel"_s}
                                     << QList<R>{R::EditableText, R::PushButton, R::PushButton}
                                     << QStringList{u"Join code"_s, u"Join"_s, u"Cancel"_s};
        QTest::newRow("vault settings")
            << u"/vaults"_s << u"vaultCard_0_0,settingsButton"_s << false
            << QStringList{u"vaultSettingsName"_s,   u"vaultSettingsPassword"_s, u"iconTile_0"_s,
                           u"vaultSettingsDelete"_s, u"vaultSettingsSave"_s,     u"vaultSettingsCancel"_s}
            << QList<R>{R::EditableText, R::EditableText, R::Button,
                        R::PushButton,   R::PushButton,   R::PushButton}
            << QStringList{u"Vault name"_s,   u"Vault password"_s, u"Lock"_s,
                           u"Delete vault"_s, u"Save"_s,           u"Cancel"_s};
        QTest::newRow("vault info") << u"/vaults"_s << u"vaultCard_0_0,infoButton"_s << false
                                    << QStringList{u"vaultInfoIdentifierCopy"_s, u"vaultInfoCreatedCopy"_s,
                                                   u"vaultInfoClose"_s}
                                    << QList<R>{R::PushButton, R::PushButton, R::PushButton}
                                    << QStringList{u"Copy: Vault ID"_s, u"Copy: Created on"_s, u"Close"_s};
        // The sharing switch reports the CheckBox role, as does the dark mode switch on the
        // settings screen. Clients then read it as something that is on or off.
        QTest::newRow("sharing") << u"/vaults"_s << u"vaultCard_0_0,shareButton"_s << false
                                 << QStringList{u"vaultShareSwitch"_s, u"vaultShareClose"_s}
                                 << QList<R>{R::CheckBox, R::PushButton}
                                 << QStringList{u"Share this vault"_s, u"Close"_s};
        QTest::newRow("settings") << u"/settings"_s << QString() << false
                                  << QStringList{u"backButton"_s, u"deleteAccountButton"_s,
                                                 u"languageCombo"_s, u"darkModeSwitch"_s}
                                  << QList<R>{R::PushButton, R::PushButton, R::ComboBox, R::CheckBox}
                                  << QStringList{u"Back"_s, u"Delete account"_s, u"Language"_s,
                                                 u"Dark mode"_s};
        // The notice is there only when a newer version is offered, which is why this row and the
        // next set withUpdate.
        QTest::newRow("update dialog") << u"/auth/login"_s << u"updateNotice"_s << true
                                       << QStringList{u"updateDialogSkip"_s, u"updateDialogDownload"_s}
                                       << QList<R>{R::PushButton, R::PushButton}
                                       << QStringList{u"Skip this version"_s, u"Download"_s};
        QTest::newRow("update card") << u"/settings"_s << QString() << true
                                     << QStringList{u"updateCardNotes"_s, u"updateCardSkip"_s,
                                                    u"updateCardDownload"_s}
                                     << QList<R>{R::PushButton, R::PushButton, R::PushButton}
                                     << QStringList{u"Release notes"_s, u"Skip this version"_s, u"Download"_s};
    }

    // Every control that Tab reaches has a name and a control's role; the named controls
    // are there with theirs; buttons, links and menu entries offer the press action.
    void focusableControlsAreNamed() {
        QFETCH(QString, route);
        QFETCH(QString, opener);
        QFETCH(bool, withUpdate);
        // Set before the route is opened, so the screen is built with the update on offer.
        if (withUpdate) {
            UpdateState::instance()->setAvailable(u"2.0.0"_s);
        }
        QFETCH(QStringList, controls);
        QFETCH(QList<QAccessible::Role>, roles);
        QFETCH(QStringList, names);
        RouteHelper::goTo(route);
        // An empty opener gives no rounds at all, since empty parts are skipped. Each opener is
        // awaited before its click because the one before may have just started to create it.
        for (const QString& each : opener.split(u',', Qt::SkipEmptyParts)) {
            QTRY_VERIFY2(m_root->item(each), qPrintable(each));
            m_root->click(m_root->item(each));
        }
        // The tree is a snapshot, so wait until the expected controls exist before taking it, or a
        // popup still being built would be missing.
        for (const QString& control : controls) {
            QTRY_VERIFY2(m_root->item(control), qPrintable(control));
        }
        QStringList seen;
        // Collects what a client reaches by walking down from the window. Below, each expected
        // control must be among these names: an object can have an interface when asked directly
        // and still hang nowhere in the tree.
        for (QAccessibleInterface* node : tree(m_root->window)) {
            seen << node->object()->objectName();
        }

        int focusable = 0;
        for (QAccessibleInterface* node : tree(m_root->window)) {
            const QString which = node->object()->objectName() + u" ("_s +
                                  QString::fromLatin1(node->object()->metaObject()->className()) + u")"_s;
            // A closed popup or hidden part may stay in the tree with this state. Nobody can reach
            // it, so it needs no name or action.
            if (node->state().invisible) {
                continue;
            }
            // What the keyboard reaches: the accessible state calls static texts focusable
            // too, for a reader's review cursor.
            const auto* item = qobject_cast<const QQuickItem*>(node->object());
            // The cast gives null for nodes that are no items, such as the window itself, and
            // those are left out of the count.
            if (item && item->activeFocusOnTab()) {
                ++focusable;
                QVERIFY2(!node->text(QAccessible::Name).isEmpty(), qPrintable(which + u" has no name"_s));
                // The allowed roles do not include plain text or a generic pane, so an item that
                // takes Tab without telling what kind of control it is fails here.
                QVERIFY2(controlRoles.contains(node->role()),
                         qPrintable(which + u" has role "_s + QString::number(node->role())));
            }
            const QAccessible::Role role = node->role();
            // Checked for visible nodes whether or not Tab reaches them: a client can press a
            // control without moving the keyboard focus to it.
            if (role == QAccessible::PushButton || role == QAccessible::Link ||
                role == QAccessible::MenuItem || role == QAccessible::ButtonMenu) {
                QVERIFY2(offersAction(node, QAccessibleActionInterface::pressAction()),
                         qPrintable(which + u" offers no press action"_s));
            }
        }
        // Without a lower limit the loop above would pass when it found nothing to check. In the
        // "login" row eight controls are expected, so at least eight visible items must take Tab.
        QVERIFY(focusable >= controls.size());

        for (qsizetype i = 0; i < controls.size(); ++i) {
            QAccessibleInterface* node = accessible(m_root->find(controls.at(i)));
            QVERIFY2(node, qPrintable(controls.at(i)));
            QVERIFY2(seen.contains(controls.at(i)), qPrintable(controls.at(i) + u" is not in the tree"_s));
            QCOMPARE(node->role(), roles.at(i));
            QCOMPARE(node->text(QAccessible::Name), names.at(i));
        }
    }

    // The account menu entries exist once their menu is open, so these rows name an opener; the
    // links and the back button are on the page from the start.
    void pressActionNavigates_data() {
        QTest::addColumn<QString>("route");
        QTest::addColumn<QString>("opener");
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("expectedRoute");
        QTest::newRow("register link")
            << u"/auth/login"_s << QString() << u"registerLink"_s << u"/auth/register"_s;
        QTest::newRow("login link") << u"/auth/register"_s << QString() << u"loginLink"_s << u"/auth/login"_s;
        QTest::newRow("settings entry")
            << u"/vaults"_s << u"accountButton"_s << u"settingsEntry"_s << u"/settings"_s;
        QTest::newRow("sign-out entry")
            << u"/vaults"_s << u"accountButton"_s << u"logoutEntry"_s << u"/auth/login"_s;
        QTest::newRow("back button") << u"/settings"_s << QString() << u"backButton"_s << u"/vaults"_s;
    }

    // The press action of a button, link or menu entry does what a click does.
    void pressActionNavigates() {
        QFETCH(QString, route);
        QFETCH(QString, opener);
        QFETCH(QString, control);
        QFETCH(QString, expectedRoute);
        RouteHelper::goTo(route);
        if (!opener.isEmpty()) {
            // The menu is opened with the mouse on purpose. The press under test is the one on the
            // entry inside it.
            m_root->click(m_root->item(opener));
        }
        QAccessibleInterface* node = nullptr;
        // The assignment is part of the retried condition, so node ends up as the interface from
        // the round that succeeded.
        QTRY_VERIFY((node = accessible(m_root->item(control))) != nullptr);
        QVERIFY(press(node));
        // The time is a ceiling, not a delay: the check returns as soon as the route matches.
        // Without a current route the comparison sees an empty string, which equals none of the
        // expected routes.
        QTRY_COMPARE_WITH_TIMEOUT(RouteHelper::currentRoute.value_or(QString()), expectedRoute, 30'000);
    }

    void pressActionOpensPopups_data() {
        QTest::addColumn<QString>("route");
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("popup");
        QTest::addColumn<bool>("withUpdate");
        QTest::newRow("language chooser") << u"/auth/login"_s << u"languageSwitcher"_s << u"languageMenu"_s
                                          << false;
        QTest::newRow("account button") << u"/vaults"_s << u"accountButton"_s << u"accountMenu"_s << false;
        // The empty popup name marks the drop-down list, whose popup is taken from the control's
        // own property and not looked up by name.
        QTest::newRow("language list") << u"/settings"_s << u"languageCombo"_s << QString() << false;
        QTest::newRow("update notice") << u"/auth/login"_s << u"updateNotice"_s << u"updateDialog"_s << true;
        QTest::newRow("release notes") << u"/settings"_s << u"updateCardNotes"_s << u"updateCardNotesList"_s
                                       << true;
    }

    void pressActionOpensPopups() {
        QFETCH(QString, route);
        QFETCH(QString, control);
        QFETCH(QString, popup);
        QFETCH(bool, withUpdate);
        if (withUpdate) {
            UpdateState::instance()->setAvailable(u"2.0.0"_s);
        }
        RouteHelper::goTo(route);
        QQuickItem* item = m_root->item(control);
        QAccessibleInterface* node = accessible(item);
        QVERIFY(press(node));
        // A drop-down list's own popup; the menus and dialogs are found by name.
        QObject* opened = nullptr;
        // The popup may be created by the press, so the lookup itself is retried. Its existence
        // proves little, because a closed popup can exist as well; that is why the next check
        // waits for "opened", which turns true after any opening transition.
        QTRY_VERIFY((opened = popup.isEmpty() ? item->property("popup").value<QObject*>()
                                              : m_root->find(popup, false)) != nullptr);
        QTRY_VERIFY(opened->property("opened").toBool());
    }

    // Shows that a press gets as far as the C++ controllers behind the pages, by watching their
    // signals and state instead of what is drawn.
    void pressActionReachesTheScreen() {
        RouteHelper::goTo(u"/vaults"_s);
        auto* view = qobject_cast<ViewVaults*>(m_root->find(u"viewVaults"_s));
        QVERIFY(view);
        QSignalSpy add(view, &ViewVaults::addRequested);
        QSignalSpy password(view, &ViewVaults::accessPasswordRequested);
        QVERIFY(press(accessible(m_root->item(u"addVaultButton"_s))));
        QCOMPARE(add.count(), 1);
        // This card is "Private", which has a password hash, so the press has to end in a password
        // request.
        QVERIFY(press(accessible(m_root->item(u"vaultCard_0_1"_s))));
        QCOMPARE(password.count(), 1);

        RouteHelper::goTo(u"/auth/login"_s);
        auto* login = qobject_cast<ViewAuthLogin*>(m_root->find(u"loginController"_s));
        QVERIFY(login);
        RecordingDelay delay(false);
        // The checks after this press do not wait: the sign-in has to be marked as running, with
        // its status text set, by the time the press returns.
        QVERIFY(press(accessible(m_root->item(u"loginButton"_s))));
        QVERIFY(login->busy());
        QCOMPARE(login->statusText(), u"Logging in.."_s);
    }

    // There are two ways to choose a language, the corner menu before sign-in and the drop-down
    // list in the settings. Both have to end in the same Localization state.
    void pressActionChoosesALanguage_data() {
        QTest::addColumn<QString>("route");
        QTest::addColumn<QString>("opener");
        QTest::addColumn<QString>("entry");
        QTest::newRow("corner menu") << u"/auth/login"_s << u"languageSwitcher"_s << u"languageEntry_DE"_s;
        QTest::newRow("settings list") << u"/settings"_s << u"languageCombo"_s << u"languageOption_DE"_s;
    }

    void pressActionChoosesALanguage() {
        QFETCH(QString, route);
        QFETCH(QString, opener);
        QFETCH(QString, entry);
        RouteHelper::goTo(route);
        m_root->click(m_root->item(opener));
        QQuickItem* item = nullptr;
        // The entries are created when the list opens, so the lookup is repeated until the item is
        // there. The press then acts on the entry alone, without a second mouse click.
        QTRY_VERIFY((item = m_root->item(entry)) != nullptr);
        QAccessibleInterface* node = accessible(item);
        QVERIFY(press(node));
        QTRY_COMPARE(Localization::instance()->languageCode(), u"DE"_s);
    }

    // An empty toggle means the show/hide button is reached through the field itself. Openers are
    // given for fields inside dialogs, and their presence also tells the test not to wait for an
    // e-mail field.
    void maskedFieldsExposeNoText_data() {
        QTest::addColumn<QString>("route");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("toggle");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("openers"); // clicked in turn first; the form then has no e-mail field
        QTest::newRow("sign-in password") << u"/auth/login"_s << u"passwordField"_s << u"passwordToggle"_s
                                          << u"Password"_s << QStringList{};
        QTest::newRow("new password") << u"/auth/register"_s << u"passwordField"_s << u"passwordToggle"_s
                                      << u"Password"_s << QStringList{};
        QTest::newRow("repeated password") << u"/auth/register"_s << u"repeatField"_s << u"repeatToggle"_s
                                           << u"Repeat password"_s << QStringList{};
        // The dialogs' show/hide buttons are their fields' own.
        QTest::newRow("new vault's password")
            << u"/vaults"_s << u"createVaultPassword"_s << QString() << u"Vault password"_s
            << QStringList{u"addVaultButton"_s, u"createVaultOption"_s};
        QTest::newRow("vault settings' password")
            << u"/vaults"_s << u"vaultSettingsPassword"_s << QString() << u"Vault password"_s
            << QStringList{u"vaultCard_0_0"_s, u"settingsButton"_s};
    }

    // A masked field tells its name and that it is a password field, and nothing of what was
    // typed: not as value, name or description, not through its text interface, not in a
    // notification, not anywhere else in the tree. Shown in clear it is an ordinary field.
    void maskedFieldsExposeNoText() {
        QFETCH(QString, route);
        QFETCH(QString, field);
        QFETCH(QString, toggle);
        QFETCH(QString, name);
        QFETCH(QStringList, openers);
        RouteHelper::goTo(route);
        for (const QString& opener : openers) {
            QTRY_VERIFY2(m_root->item(opener), qPrintable(opener));
            m_root->click(m_root->item(opener));
        }
        QQuickItem* input = nullptr;
        QTRY_VERIFY((input = m_root->item(field)) != nullptr);
        if (openers.isEmpty()) {
            // The form gives the e-mail field the focus as it is shown, and once more from the
            // event queue; the password field takes it after both.
            QTRY_VERIFY(m_root->item(u"emailField"_s)->hasActiveFocus());
        }
        // Lets the queued second focus change happen now. If it came after the click below, it
        // would pull the focus back and the typed keys would go to the e-mail field.
        QCoreApplication::processEvents();
        m_root->click(input);
        QVERIFY(input->hasActiveFocus());
        // Typing key by key, instead of setting the text property, makes the field report its
        // changes as it does for a person, and those reports are checked below.
        for (const QChar c : typedPassword) {
            QTest::keyClick(m_root->window, c.toLatin1());
        }
        // Proves that the text arrived. If the keys had gone elsewhere, the checks for a missing
        // text would pass on an empty field.
        QCOMPARE(input->property("text").toString(), typedPassword);

        QAccessibleInterface* node = accessible(input);
        QVERIFY(node);
        QCOMPARE(node->role(), QAccessible::EditableText);
        QVERIFY(node->state().passwordEdit);
        QCOMPARE(node->text(QAccessible::Name), name);
        QVERIFY(node->text(QAccessible::Value).isEmpty());
        // A text interface would give away the number of characters even if it showed bullets, so
        // a masked field offers none at all.
        QVERIFY(!node->textInterface());
        // One bullet for each typed character, 14 here. Finding that run anywhere would reveal the
        // length of the password.
        const QString bullets(typedPassword.size(), u'•');
        for (QAccessibleInterface* each : tree(m_root->window)) {
            for (const QString& text : readable(each)) {
                QVERIFY2(!text.contains(typedPassword), qPrintable(each->object()->objectName()));
                QVERIFY2(!text.contains(bullets), qPrintable(each->object()->objectName()));
                // The shorter search also catches a text that was cut off or reported in part,
                // which the search for the full password would miss.
                QVERIFY2(!text.contains(typedPassword.left(4)), qPrintable(each->object()->objectName()));
            }
        }
        // Not one typed character, nor a bullet for it, is announced.
        for (const auto& [object, text] : std::as_const(s_notified)) {
            // The field itself may send events, but only with empty text, so even a bullet fails.
            // Events from other objects may carry text of their own and are searched for typed
            // characters instead.
            QVERIFY2(object != input || text.isEmpty(), qPrintable(text));
            QVERIFY2(!text.contains(typedPassword.left(4)), qPrintable(text));
        }

        // The show/hide button: named for what it does, its state on while the text shows.
        QAccessibleInterface* eye = accessible(
            toggle.isEmpty() ? input->property("revealButton").value<QQuickItem*>() : m_root->item(toggle));
        QVERIFY(eye);
        QCOMPARE(eye->text(QAccessible::Name), u"Show password"_s);
        QVERIFY(eye->state().checkable);
        QVERIFY(!eye->state().checked);
        // The state is read directly after the press, without waiting, so showing the text and
        // ticking the button must both happen within it.
        QVERIFY(press(eye));
        QVERIFY(eye->state().checked);
        // This is the interface fetched before the press. It answers from the present state of the
        // field, so the same pointer must now describe an ordinary field with its text readable.
        QVERIFY(!node->state().passwordEdit);
        QCOMPARE(node->text(QAccessible::Value), typedPassword);
        QVERIFY(node->textInterface());
        QCOMPARE(node->textInterface()->text(0, node->textInterface()->characterCount()), typedPassword);
    }

    // A check box offers two actions, and clients differ in which one they call. Both must have
    // the same effect.
    void keepSignedInReachesTheController_data() {
        QTest::addColumn<QString>("action");
        QTest::newRow("toggle") << QAccessibleActionInterface::toggleAction();
        QTest::newRow("press") << QAccessibleActionInterface::pressAction();
    }

    // The box and the controller hold one state, whichever way the box is ticked.
    void keepSignedInReachesTheController() {
        // No route is opened here: the test relies on the login screen being the one shown after
        // load().
        QFETCH(QString, action);
        auto* login = qobject_cast<ViewAuthLogin*>(m_root->find(u"loginController"_s));
        QVERIFY(login);
        QQuickItem* box = m_root->item(u"keepLoggedInCheck"_s);
        QAccessibleInterface* node = accessible(box);
        QVERIFY(offersAction(node, action));
        QVERIFY(!login->keepLoggedIn());
        node->actionInterface()->doAction(action);
        QVERIFY(login->keepLoggedIn());
        QVERIFY(box->property("checked").toBool());
        QVERIFY(node->state().checked);
        // The second call has to take back the first, which shows that the press action toggles
        // too and does not merely tick the box.
        node->actionInterface()->doAction(action);
        QVERIFY(!login->keepLoggedIn());
        QVERIFY(!box->property("checked").toBool());
        // The binding still holds: the controller's change shows on the box.
        login->setKeepLoggedIn(true);
        QVERIFY(box->property("checked").toBool());
    }

    void headingsAndPages_data() {
        QTest::addColumn<QString>("route");
        QTest::addColumn<QString>("page");
        QTest::addColumn<QStringList>("headings");
        QTest::newRow("login") << u"/auth/login"_s << u"Sign in"_s << QStringList{u"authTitle"_s};
        QTest::newRow("register") << u"/auth/register"_s << u"Create an account"_s
                                  << QStringList{u"authTitle"_s};
        QTest::newRow("vaults") << u"/vaults"_s << u"Vaults"_s
                                << QStringList{u"ownVaultsHeading"_s, u"sharedVaultsHeading"_s};
        QTest::newRow("settings") << u"/settings"_s << u"Settings"_s
                                  << QStringList{u"settingsTitle"_s, u"accountDetailsTitle"_s,
                                                 u"changeLanguageTitle"_s, u"appThemeTitle"_s};
    }

    void headingsAndPages() {
        QFETCH(QString, route);
        QFETCH(QString, page);
        QFETCH(QStringList, headings);
        RouteHelper::goTo(route);
        // The name of the page itself is what a reader can announce when the screen changes, so it
        // is compared exactly, in contrast to the headings below.
        QAccessibleInterface* shown = accessible(m_root->currentPage());
        QVERIFY(shown);
        QCOMPARE(shown->text(QAccessible::Name), page);
        for (const QString& heading : headings) {
            QAccessibleInterface* node = accessible(m_root->item(heading));
            QVERIFY2(node, qPrintable(heading));
            // The role is what lets a reader jump from heading to heading. For the text it is
            // enough that there is one.
            QCOMPARE(node->role(), QAccessible::Heading);
            QVERIFY2(!node->text(QAccessible::Name).isEmpty(), qPrintable(heading));
        }
    }

    // Without a mouse: Tab goes from the search field to the add button and then through the
    // cards in reading order; Enter and Space open the card that has the focus.
    void cardsTakeTabInReadingOrderAndOpenByKey() {
        RouteHelper::goTo(u"/vaults"_s);
        auto* view = qobject_cast<ViewVaults*>(m_root->find(u"viewVaults"_s));
        QVERIFY(view);
        QSignalSpy password(view, &ViewVaults::accessPasswordRequested);
        QSignalSpy entered(view, &ViewVaults::enterRequested);
        // Gives the Tab sequence a known starting point, whatever had the focus when the screen
        // appeared.
        m_root->click(m_root->item(u"searchField"_s));
        QTRY_VERIFY(m_root->item(u"searchField"_s)->hasActiveFocus());
        // Own cards come before shared ones, and within a section the row decides. Each Tab must
        // move exactly one step, so an extra focusable item in between fails the test at that
        // place.
        for (const QString& next :
             {u"addVaultButton"_s, u"vaultCard_0_0"_s, u"vaultCard_0_1"_s, u"vaultCard_1_0"_s}) {
            QTest::keyClick(m_root->window, Qt::Key_Tab);
            QVERIFY2(m_root->item(next)->hasActiveFocus(), qPrintable(next));
        }
        // One step back from "Team" lands on "Private", the locked card, which also shows that the
        // order holds in reverse.
        QTest::keyClick(m_root->window, Qt::Key_Backtab);
        QVERIFY(m_root->item(u"vaultCard_0_1"_s)->hasActiveFocus());
        // Space on a locked card asks for its access password; Esc closes the dialog again.
        QTest::keyClick(m_root->window, Qt::Key_Space);
        QCOMPARE(password.count(), 1);
        // The second argument is the row of the card, 1 for "Private".
        QCOMPARE(password.first().at(1).toInt(), 1);
        // QPointer becomes null when the dialog is destroyed, so the wait after Esc is for the
        // object to be gone and not merely hidden. A plain pointer would keep its old value and
        // the wait could never succeed.
        QPointer<QObject> dialog;
        QTRY_VERIFY((dialog = m_root->find(u"vaultAccessPasswordDialog"_s)) != nullptr);
        QTest::keyClick(m_root->window, Qt::Key_Escape);
        QTRY_VERIFY(!dialog);

        // Enter on a card without one opens it.
        m_root->item(u"vaultCard_1_0"_s)->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(m_root->window, Qt::Key_Return);
        // Counted since the start of the test, so one also means that neither Space on the locked
        // card nor Esc in its dialog entered a vault. The id that follows is the share's, as the
        // card is in the shared section.
        QCOMPARE(entered.count(), 1);
        QCOMPARE(entered.first().at(0).toString(), u"s-9"_s);
    }

    // The lock and shared marks of a card are in the tree, named.
    void cardMarksAreInTheTree() {
        RouteHelper::goTo(u"/vaults"_s);
        QList<QAccessibleInterface*> below;
        // Starts at the card and not at the window, so a mark on some other card cannot satisfy
        // the test.
        walk(accessible(m_root->item(u"vaultCard_0_1"_s)), below);
        QStringList names;
        for (QAccessibleInterface* node : below) {
            if (!node->state().invisible) {
                names << node->text(QAccessible::Name);
            }
        }
        // On failure the message lists the names that were found, which tells a missing mark from
        // a reworded one.
        QVERIFY2(names.contains(u"Protected by an access password"_s), qPrintable(names.join(u", "_s)));
        QVERIFY2(names.contains(u"Shared"_s), qPrintable(names.join(u", "_s)));

        // walk() appends to the list it is given, so the nodes of the first card have to be
        // removed before the second is examined.
        below.clear();
        walk(accessible(m_root->item(u"vaultCard_0_0"_s)), below);
        for (QAccessibleInterface* node : below) {
            // A card without password or share may still contain the two marks as hidden items.
            // What counts is that none of them is visible under its name.
            QVERIFY(node->state().invisible ||
                    (node->text(QAccessible::Name) != u"Shared"_s &&
                     node->text(QAccessible::Name) != u"Protected by an access password"_s));
        }
    }

    // The account's address is shown in a text field that cannot be changed. Its value comes from
    // Storage as set in init(), and read-only and editable are separate state flags, so both are
    // checked. The login screen has a field with the same object name, hence the route is opened
    // first.
    void settingsEmailIsReadOnly() {
        RouteHelper::goTo(u"/settings"_s);
        QAccessibleInterface* node = accessible(m_root->item(u"emailField"_s));
        QVERIFY(node);
        QCOMPARE(node->text(QAccessible::Name), u"E-mail address"_s);
        QCOMPARE(node->text(QAccessible::Value), u"ann@example.org"_s);
        QVERIFY(node->state().readOnly);
        QVERIFY(!node->state().editable);
    }

private:
    // May be null when no handler was installed before, and passing null back restores just that.
    QAccessible::UpdateHandler m_previousHandler = nullptr;
    // Declared before the window, so that even if cleanup() did not run, the members' reverse
    // destruction order would take the window down first.
    std::unique_ptr<AppFixture> m_fixture;
    std::unique_ptr<RootWindow> m_root;
};

QTEST_MAIN(TestAccessibility)
#include "tst_accessibility.moc"
