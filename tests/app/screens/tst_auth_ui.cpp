/*
 * Drives the login and registration pages of the real QML root with simulated keys and clicks,
 * then checks the items on the page, the page's controller and Storage. A test starts an
 * AppFixture, prepares accounts, stored values or scripted replies, and only then loads a Shell,
 * because the login page acts on what it finds as it opens. Since Shell is declared after the
 * fixture, it is also destroyed before it. The two journeys that need the reference service skip
 * themselves if it did not start; some others script a SealedPeer instead. The service and the
 * account counter are shared by the whole run, while cleanup resets the API and AppConfig between
 * tests.
 */
#include "app_fixture.h"
#include "auth_test_support.h"

#include <QAccessible>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <screens/view_login.h>
#include <screens/view_register.h>
#include <shell/app_routes.h>
#include <shell/app_style.h>
#include <shell/update_state.h>
#include <storage.h>

// A static plugin is linked in and registered only if something refers to it. This macro makes
// that reference, and it has to stand at file scope, outside any namespace.
Q_IMPORT_QML_PLUGIN(TessalyPlugin)

using namespace tessaly;
using namespace tessaly::test;
using namespace Qt::StringLiterals;
using testing::RecordedRequest;

namespace {

// Upper limit for waits on the reference service, in milliseconds. A QTRY wait ends as soon as its
// condition holds, so a large value costs time only when a test fails.
constexpr int serviceTimeoutMs = 30'000;
// Both journeys use this one password, which is what gives the search of the service's output in
// cleanupTestCase its meaning. It is sent through type(), so it has to stay within Latin-1.
const QString accountPassword = u"correct horse 42"_s;
const QUrl rootUrl(u"qrc:/qt/qml/Tessaly/qml/shell/MyApp.qml"_s);

// The real root over a fixture that went through start-up, driven by key and mouse events.
struct Shell {
    // Owns the root objects it loads. The window and stack pointers below lead into them and are
    // valid only as long as the engine lives.
    QQmlApplicationEngine engine;
    QQuickWindow* window = nullptr;
    QObject* stack = nullptr;

    // Returns false if the QML does not load, the root is not a window, it has no "pageStack" or
    // it is not exposed in time. The other helpers use window and stack unchecked, so a test has
    // to stop when this fails.
    bool load() {
        // Qt 6.4 does not look for module folders in the resources by itself.
        engine.addImportPath(u"qrc:/qt/qml"_s);
        engine.load(rootUrl);
        // An error in the QML leaves this list empty, and first() must not be called on an empty
        // list.
        if (engine.rootObjects().isEmpty()) {
            return false;
        }
        window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
        stack = window ? window->findChild<QObject*>(u"pageStack"_s) : nullptr;
        return window && stack && QTest::qWaitForWindowExposed(window);
    }

    // Asks the stack again on every call, because navigation changes the current item. Do not keep
    // an item pointer across a route change; fetch it again by name.
    QQuickItem* page() const { return stack->property("currentItem").value<QQuickItem*>(); }
    QString pageName() const {
        const QQuickItem* current = page();
        return current ? current->objectName() : QString();
    }
    // An item of the page on top, by its objectName.
    QQuickItem* item(const QString& name) const {
        // Searching from the page on top, not from the window, matters because the login and
        // registration pages both have an "emailField" and a "passwordField".
        QQuickItem* current = page();
        return current ? current->findChild<QQuickItem*>(name) : nullptr;
    }
    // A missing item counts as not focused, so QTRY_VERIFY can poll this while a page is still
    // coming in.
    bool focused(const QString& name) const {
        const QQuickItem* found = item(name);
        return found && found->hasActiveFocus();
    }

    // A failed QVERIFY2 records the failure and returns from this helper only; the calling test
    // goes on to its next line.
    void click(const QString& name) const {
        QQuickItem* target = item(name);
        QVERIFY2(target, qPrintable(name));
        QVERIFY2(target->isVisible(), qPrintable(name));
        // The centre is mapped to scene coordinates, which are those of the window. A 100 by 40
        // item with its corner at (20, 300) is clicked at (70, 320).
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    }
    void type(const QString& text) const {
        for (const QChar c : text) {
            // toLatin1() gives 0 for a character outside Latin-1, so only Latin-1 text can be
            // typed this way.
            QTest::keyClick(window, c.toLatin1());
        }
    }
    void press(Qt::Key key) const { QTest::keyClick(window, key); }

    // The item is used unchecked, so the name has to exist on the current page. The result is
    // compared with echoNormal and echoPassword.
    int echoMode(const QString& name) const { return item(name)->property("echoMode").toInt(); }
    QString toggleIcon(const QString& name) const {
        const auto icon = item(name)->property("contentItem").value<QQuickItem*>();
        return icon ? icon->property("name").toString() : QString();
    }
};

// A shown item anywhere in the window, popups included, by its objectName.
QQuickItem* shownItem(QQuickItem* from, const QString& name) {
    // isVisible() takes the ancestors into account, so nothing below a hidden item can be shown
    // and the whole branch is skipped.
    if (!from || !from->isVisible()) {
        return nullptr;
    }
    if (from->objectName() == name) {
        return from;
    }
    // Walks the visual children, depth first, and the first match wins. Visual parents are what
    // lead to the contents of an open popup, which sit in the window's overlay and not inside the
    // page.
    for (QQuickItem* child : from->childItems()) {
        if (QQuickItem* found = shownItem(child, name)) {
            return found;
        }
    }
    return nullptr;
}

// These two mirror TextInput.Normal and TextInput.Password in QML, whose echoMode property is read
// as a plain int.
constexpr int echoNormal = 0;
constexpr int echoPassword = 2;

} // namespace

class TestAuthUi : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();

    void loginJourney_data();
    void loginJourney();
    void keptSessionResumesAtOpen();
    void registrationJourney();
    void tabWalksTheLoginFormInVisualOrder();
    void controlsCarryTheirNames();
    void eyeTogglesMasking();
    void checkboxLabelTogglesTheChoice();
    void languageMenuSwitchesTheLanguage();
    void refusalShowsUnderTheField();
    void enterInRegistrationFieldsSendsNothing();

private:
    bool requireService();
    QString newEmail() { return u"ui-%1@example.org"_s.arg(++m_accounts); }

    ReferenceService m_service;
    bool m_serviceUp = false;
    // Handed to start() for the reason of a failure and shown as the message when a journey skips.
    QString m_serviceError;
    int m_accounts = 0;
};

void TestAuthUi::initTestCase() {
    // Has to come before the first Shell, since Qt Quick Controls settle their style when they are
    // first imported.
    useAppStyle();
    // A failed start is only noted here, so the tests that do without the service still run.
    m_serviceUp = m_service.start(&m_serviceError);
}

void TestAuthUi::cleanup() {
    // QTest calls this after a test function has returned, also when it failed or skipped, so the
    // test's Shell and fixture are already gone.
    API::reset();
    AppConfig::setCurrent({});
}

void TestAuthUi::cleanupTestCase() {
    if (m_serviceUp) {
        QVERIFY(m_service.stop());
        // Read after stop(), so that what the service wrote while shutting down is searched too.
        QVERIFY(!m_service.output().contains(accountPassword.toUtf8()));
    }
}

bool TestAuthUi::requireService() {
    if (!m_serviceUp) {
        // qSkip() records the skip but cannot leave the caller's function, hence the bool: a test
        // has to return at once when this gives false.
        QTest::qSkip(qPrintable(m_serviceError), __FILE__, __LINE__);
        return false;
    }
    m_service.use();
    return true;
}

void TestAuthUi::loginJourney_data() {
    QTest::addColumn<bool>("updateAvailable");
    QTest::newRow("no update") << false;
    // The button follows the update state; Enter in the password field does not.
    QTest::newRow("update available") << true;
}

void TestAuthUi::loginJourney() {
    QFETCH(bool, updateAvailable);
    AppFixture fixture;
    QVERIFY(fixture.start());
    if (!requireService()) {
        return;
    }
    const QString email = newEmail();
    // The account is made directly at the service, so this test does not depend on the
    // registration form.
    QVERIFY(m_service.registerAccount(email, accountPassword));
    if (updateAvailable) {
        UpdateState::instance()->setAvailable(u"2.0.0"_s);
    }
    // With false, a pause stays pending until releaseNext(). That holds the page in its busy state
    // while the overlay is checked, without racing a timer.
    RecordingDelay delay(false);
    Shell shell;
    QVERIFY(shell.load());
    QCOMPARE(shell.pageName(), u"LoginView"_s);
    QCOMPARE(shell.item(u"loginButton"_s)->isEnabled(), !updateAvailable);
    QCOMPARE(shell.item(u"updateNotice"_s)->isVisible(), updateAvailable);

    // The page gives the field its focus by itself; keys sent before that would not reach it.
    QTRY_VERIFY(shell.focused(u"emailField"_s));
    // The spaces are deliberate. The controller keeps the text exactly as typed, while the address
    // in Storage at the end has to be the bare one the account was registered with.
    shell.type(u"  "_s + email + u" "_s);
    shell.press(Qt::Key_Tab);
    QVERIFY(shell.focused(u"passwordField"_s));
    shell.type(accountPassword);
    const auto controller = shell.page()->findChild<ViewAuthLogin*>();
    QVERIFY(controller);
    QCOMPARE(controller->email(), u"  "_s + email + u" "_s);
    shell.press(Qt::Key_Return);

    // Signed in: the overlay shows while the lists' pause runs.
    QTRY_COMPARE_WITH_TIMEOUT(delay.pendingCount(), 1, serviceTimeoutMs);
    // Exactly one pause, of 1500 ms, has been asked for by now. While it is pending the page
    // cannot move on, so the overlay checks below are stable.
    QCOMPARE(delay.requested, QList<int>{1500});
    QVERIFY(shell.item(u"busyOverlay"_s)->isVisible());
    QCOMPARE(shell.item(u"busyStatusText"_s)->property("text").toString(), u"Fetching Vaults.."_s);
    QVERIFY(delay.releaseNext());
    QTRY_COMPARE(shell.pageName(), u"VaultsView"_s);
    QCOMPARE(Storage::userEmail, std::optional<QString>(email));
    QVERIFY(Storage::sessionTimerActive());
}

void TestAuthUi::keptSessionResumesAtOpen() {
    AppFixture fixture;
    QVERIFY(fixture.start());
    SealedPeer peer;
    QVERIFY(peer.start());
    peer.on("/auth/check", 200, Json{{"user", userJson()}});
    peer.on("/vaults", 200,
            Json{{"vaults", Json::array({vaultJson("v-1", "Home")})}, {"vault_shares", Json::array()}});
    Storage::setAuthToken(u"kept-token"_s);
    // The age is taken from the fixture's clock, not from the system's: the token counts as signed
    // 60,000 ms before that clock's present, however long the test takes.
    Storage::store().write(u"authTokenSign"_s, fixture.clock.now() - 60'000);
    // The token, its time and this choice together make up the kept session. They have to be
    // stored before the Shell loads, because the page looks for them as it opens.
    Storage::store().write(u"keepLoggedIn"_s, true);
    RecordingDelay delay(false);

    Shell shell;
    QVERIFY(shell.load());
    QCOMPARE(shell.pageName(), u"LoginView"_s);
    // No input: the page starts the resume as it opens, under the overlay.
    QVERIFY(shell.item(u"busyOverlay"_s)->isVisible());
    QCOMPARE(shell.item(u"busyStatusText"_s)->property("text").toString(), u"Logging in.."_s);
    QVERIFY(!shell.item(u"registerLink"_s)->isEnabled());
    // The resume pauses twice. The second pause is asked for only after the first is released, so
    // the count comes back to one and is waited for again.
    QTRY_COMPARE(delay.pendingCount(), 1);
    QVERIFY(delay.releaseNext());
    QTRY_COMPARE(delay.pendingCount(), 1);
    QVERIFY(delay.releaseNext());
    QTRY_COMPARE(shell.pageName(), u"VaultsView"_s);
    // Comparing the whole list also proves that nothing was requested twice and that the session
    // was checked before the vaults were fetched.
    QCOMPARE(peer.paths(), (QList<QByteArray>{"GET /auth/check", "GET /vaults"}));
    QCOMPARE(Storage::vaults()->size(), std::size_t(1));
}

void TestAuthUi::registrationJourney() {
    AppFixture fixture;
    QVERIFY(fixture.start());
    if (!requireService()) {
        return;
    }
    // Here the delay is a witness only: the last check demands that registration reached the
    // vaults without asking for a pause.
    RecordingDelay delay;
    Shell shell;
    QVERIFY(shell.load());
    shell.click(u"registerLink"_s);
    QTRY_COMPARE(shell.pageName(), u"RegisterView"_s);
    QCOMPARE(RouteHelper::currentRoute, std::optional<QString>(u"/auth/register"_s));
    QTRY_VERIFY(shell.focused(u"emailField"_s));

    const QString email = newEmail();
    shell.type(email);
    // The fields are reached by mouse here, where the login journey uses Tab. The focus is checked
    // before typing, or the password could land in the wrong field.
    shell.click(u"passwordField"_s);
    QVERIFY(shell.focused(u"passwordField"_s));
    shell.type(accountPassword);
    shell.click(u"repeatField"_s);
    QVERIFY(shell.focused(u"repeatField"_s));
    shell.type(accountPassword);
    shell.click(u"registerButton"_s);

    QTRY_COMPARE_WITH_TIMEOUT(shell.pageName(), u"VaultsView"_s, serviceTimeoutMs);
    QCOMPARE(Storage::userEmail, std::optional<QString>(email));
    QCOMPARE(Storage::vaults()->size(), std::size_t(0));
    // An empty optional would fail this, so registration has to have stored an explicit false, not
    // just left the key out.
    QCOMPARE(Storage::store().readBool(u"keepLoggedIn"_s), std::optional<bool>(false));
    QVERIFY(delay.requested.isEmpty());
}

void TestAuthUi::tabWalksTheLoginFormInVisualOrder() {
    AppFixture fixture;
    QVERIFY(fixture.start());
    Shell shell;
    QVERIFY(shell.load());
    QTRY_VERIFY(shell.focused(u"emailField"_s));
    // The maker line in the corner is a link, reached after the form.
    const QStringList order{u"passwordField"_s, u"passwordToggle"_s, u"keepLoggedInCheck"_s, u"loginButton"_s,
                            u"registerLink"_s,  u"madeByLine"_s,     u"languageSwitcher"_s,  u"emailField"_s};
    // One Tab for each name. The eighth press returns to the e-mail field where the walk began,
    // which shows that the chain closes.
    for (const QString& next : order) {
        shell.press(Qt::Key_Tab);
        QVERIFY2(shell.focused(next), qPrintable(next));
    }
    // Goes backwards over the point where the chain closes, from the e-mail field to the language
    // switcher.
    shell.press(Qt::Key_Backtab);
    QVERIFY(shell.focused(u"languageSwitcher"_s));
}

void TestAuthUi::controlsCarryTheirNames() {
    AppFixture fixture;
    QVERIFY(fixture.start());
    Shell shell;
    QVERIFY(shell.load());
    // Without an interface this returns an empty string, so the comparison fails with a readable
    // message instead of crashing on a null pointer.
    const auto name = [&](const QString& objectName) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(shell.item(objectName));
        return accessible ? accessible->text(QAccessible::Name) : QString();
    };
    const auto description = [&](const QString& objectName) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(shell.item(objectName));
        return accessible ? accessible->text(QAccessible::Description) : QString();
    };
    QCOMPARE(name(u"emailField"_s), u"E-mail address"_s);
    // A masked field is named by its label, and its description holds no more than its error.
    QCOMPARE(name(u"passwordField"_s), u"Password"_s);
    QCOMPARE(description(u"passwordField"_s), QString());
    // The eye is named for what it does, not for the field.
    QCOMPARE(name(u"passwordToggle"_s), u"Show password"_s);
    QCOMPARE(name(u"keepLoggedInCheck"_s), u"Keep me signed in"_s);
    QCOMPARE(name(u"loginButton"_s), u"Sign in"_s);
    QCOMPARE(name(u"registerLink"_s), u"No account yet? Register now"_s);
    QAccessibleInterface* password = QAccessible::queryAccessibleInterface(shell.item(u"passwordField"_s));
    QVERIFY(password && password->state().passwordEdit);
    // Shown in clear, the field is an ordinary edit and names itself again.
    shell.click(u"passwordToggle"_s);
    // The same interface is asked again: state() is worked out on each call and so reflects the
    // click.
    QVERIFY(!password->state().passwordEdit);
    QCOMPARE(name(u"passwordField"_s), u"Password"_s);
    QAccessibleInterface* email = QAccessible::queryAccessibleInterface(shell.item(u"emailField"_s));
    QVERIFY(email && !email->state().passwordEdit);
}

void TestAuthUi::eyeTogglesMasking() {
    AppFixture fixture;
    QVERIFY(fixture.start());
    Shell shell;
    QVERIFY(shell.load());
    QCOMPARE(shell.echoMode(u"passwordField"_s), echoPassword);
    QCOMPARE(shell.item(u"passwordField"_s)->property("passwordCharacter").toString(), u"•"_s);
    // The icon shows the present state, not the action: "visibility_off" goes with masked text,
    // "visibility" with clear text.
    QCOMPARE(shell.toggleIcon(u"passwordToggle"_s), u"visibility_off"_s);
    shell.click(u"passwordToggle"_s);
    QCOMPARE(shell.echoMode(u"passwordField"_s), echoNormal);
    QCOMPARE(shell.toggleIcon(u"passwordToggle"_s), u"visibility"_s);
    shell.click(u"passwordToggle"_s);
    QCOMPARE(shell.echoMode(u"passwordField"_s), echoPassword);

    // On the registration form each eye serves its own field only.
    shell.click(u"registerLink"_s);
    QTRY_COMPARE(shell.pageName(), u"RegisterView"_s);
    QCOMPARE(shell.echoMode(u"passwordField"_s), echoPassword);
    QCOMPARE(shell.echoMode(u"repeatField"_s), echoPassword);
    shell.click(u"passwordToggle"_s);
    QCOMPARE(shell.echoMode(u"passwordField"_s), echoNormal);
    QCOMPARE(shell.echoMode(u"repeatField"_s), echoPassword);
    QCOMPARE(shell.toggleIcon(u"repeatToggle"_s), u"visibility_off"_s);
    shell.click(u"repeatToggle"_s);
    QCOMPARE(shell.echoMode(u"repeatField"_s), echoNormal);
    // For the password and repeat fields the clicks give clear and masked, then clear and clear,
    // then masked and clear. A toggle shared by both fields would fail at the first of these.
    shell.click(u"passwordToggle"_s);
    QCOMPARE(shell.echoMode(u"passwordField"_s), echoPassword);
    QCOMPARE(shell.echoMode(u"repeatField"_s), echoNormal);
}

void TestAuthUi::languageMenuSwitchesTheLanguage() {
    AppFixture fixture;
    QVERIFY(fixture.start());
    Shell shell;
    QVERIFY(shell.load());
    // The search for menu entries starts at the window's content item, since an open popup is
    // drawn in the overlay and not below the page.
    QQuickItem* root = shell.window->contentItem();
    QCOMPARE(shell.item(u"loginButton"_s)->property("text").toString(), u"Sign in"_s);

    shell.click(u"languageSwitcher"_s);
    QTRY_VERIFY(shownItem(root, u"languageEntry_DE"_s));
    QObject* menu = shell.item(u"languageSwitcher"_s)->findChild<QObject*>(u"languageMenu"_s);
    QVERIFY(menu);
    // "opened" turns true only when the opening transition has ended, so a menu that is still
    // appearing is accepted by its "visible".
    QVERIFY(menu->property("opened").toBool() || menu->property("visible").toBool());
    // The language in use cannot be chosen again.
    QVERIFY(shownItem(root, u"languageEntry_EN"_s));
    QVERIFY(!shownItem(root, u"languageEntry_EN"_s)->isEnabled());
    QQuickItem* german = shownItem(root, u"languageEntry_DE"_s);
    QVERIFY(german->isEnabled());
    // Shell::click() looks only below the current page, so the entry's centre is worked out and
    // clicked here.
    const QPointF centre = german->mapToScene(QPointF(german->width() / 2, german->height() / 2));
    QTest::mouseClick(shell.window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    QTRY_COMPARE(shell.item(u"loginButton"_s)->property("text").toString(), u"Anmelden"_s);
    // The menu has to be gone before the switcher is clicked again, or that click would meet the
    // open popup.
    QTRY_VERIFY(!shownItem(root, u"languageEntry_DE"_s));

    // Opened again, the same menu now offers English and holds German back.
    shell.click(u"languageSwitcher"_s);
    QTRY_VERIFY(shownItem(root, u"languageEntry_EN"_s));
    // The same pointer as before: the menu is reused, not built anew for the new language.
    QCOMPARE(shell.item(u"languageSwitcher"_s)->findChild<QObject*>(u"languageMenu"_s), menu);
    QVERIFY(shownItem(root, u"languageEntry_EN"_s)->isEnabled());
    QVERIFY(!shownItem(root, u"languageEntry_DE"_s)->isEnabled());
}

void TestAuthUi::checkboxLabelTogglesTheChoice() {
    AppFixture fixture;
    QVERIFY(fixture.start());
    Shell shell;
    QVERIFY(shell.load());
    const auto controller = shell.page()->findChild<ViewAuthLogin*>();
    QVERIFY(controller);
    QQuickItem* check = shell.item(u"keepLoggedInCheck"_s);
    QVERIFY(!check->property("checked").toBool());
    // The middle of the label's drawn text, right of the box.
    const auto label = check->property("contentItem").value<QQuickItem*>();
    QVERIFY(label);
    QCOMPARE(label->property("text").toString(), u"Keep me signed in"_s);
    // contentWidth is the width of the drawn text, which can be less than that of the label. With
    // a left padding of 30 and 110 of text the click lands at x = 85, on the words themselves.
    const QPointF onText(label->property("leftPadding").toReal() +
                             label->property("contentWidth").toReal() / 2,
                         label->height() / 2);
    const auto clickLabel = [&] {
        QTest::mouseClick(shell.window, Qt::LeftButton, Qt::NoModifier, label->mapToScene(onText).toPoint());
    };

    clickLabel();
    QVERIFY(check->property("checked").toBool());
    QVERIFY(controller->keepLoggedIn());
    clickLabel();
    QVERIFY(!check->property("checked").toBool());
    QVERIFY(!controller->keepLoggedIn());
    // This click goes to the centre of the whole control instead of the text, and has to have the
    // same effect.
    shell.click(u"keepLoggedInCheck"_s);
    QVERIFY(controller->keepLoggedIn());
}

void TestAuthUi::refusalShowsUnderTheField() {
    AppFixture fixture;
    QVERIFY(fixture.start());
    SealedPeer peer;
    QVERIFY(peer.start());
    // The "target" in the reply decides which field the message appears under, so the e-mail error
    // has to stay hidden below.
    peer.on("/auth/login", 401, Json{{"target", "password"}, {"message", "Wrong e-mail or password"}});
    RecordingDelay delay;
    Shell shell;
    QVERIFY(shell.load());
    QTRY_VERIFY(shell.focused(u"emailField"_s));
    shell.type(u"ada@example.org"_s);
    shell.click(u"passwordField"_s);
    shell.type(u"wrong"_s);
    shell.click(u"loginButton"_s);

    QTRY_VERIFY(shell.item(u"passwordError"_s)->isVisible());
    QCOMPARE(shell.item(u"passwordError"_s)->property("text").toString(), u"Wrong e-mail or password"_s);
    QVERIFY(!shell.item(u"emailError"_s)->isVisible());
    QTRY_VERIFY(!shell.item(u"busyOverlay"_s)->isVisible());
    QCOMPARE(shell.pageName(), u"LoginView"_s);
    // The refused password stays in the field, so it can be corrected instead of typed again.
    QCOMPARE(shell.item(u"passwordField"_s)->property("text").toString(), u"wrong"_s);
}

void TestAuthUi::enterInRegistrationFieldsSendsNothing() {
    AppFixture fixture;
    QVERIFY(fixture.start());
    SealedPeer peer;
    QVERIFY(peer.start());
    // Refusing the registration keeps the page in place, so the fields and the error line can
    // still be examined after the one real attempt.
    peer.on("/auth/register", 409, Json{{"target", "email"}, {"message", "Address taken"}});
    Shell shell;
    QVERIFY(shell.load());
    shell.click(u"registerLink"_s);
    QTRY_COMPARE(shell.pageName(), u"RegisterView"_s);
    const auto controller = shell.page()->findChild<ViewAuthRegister*>();
    QVERIFY(controller);
    QSignalSpy finished(controller, &ViewAuthRegister::attemptFinished);

    QTRY_VERIFY(shell.focused(u"emailField"_s));
    shell.type(u"ada@example.org"_s);
    shell.press(Qt::Key_Return);
    shell.click(u"passwordField"_s);
    shell.type(u"pw"_s);
    // Key_Enter is the key on the number pad and Key_Return the main one; the two are separate
    // keys in Qt, so both are tried.
    shell.press(Qt::Key_Enter);
    shell.click(u"repeatField"_s);
    shell.type(u"pw"_s);
    shell.press(Qt::Key_Return);
    QCOMPARE(shell.pageName(), u"RegisterView"_s);
    // Each field keeps its own text; Enter added nothing to it.
    QCOMPARE(controller->email(), u"ada@example.org"_s);
    QCOMPARE(controller->passwordRepeat(), u"pw"_s);

    shell.click(u"registerButton"_s);
    QTRY_COMPARE(finished.size(), 1);
    QTRY_VERIFY(shell.item(u"emailError"_s)->isVisible());
    // This is the proof for the whole test: after three presses of Enter and one click on the
    // button, a single request has arrived.
    QCOMPARE(peer.paths(), QList<QByteArray>{"POST /auth/register"});
}

QTEST_MAIN(TestAuthUi)
#include "tst_auth_ui.moc"
