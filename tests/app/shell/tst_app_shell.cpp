/*
 * Loads the app's real root QML file and checks the shell around the screens: style, routes, page
 * stack, dialogs, stored theme and language, and session expiry. The cases that show the app start
 * an AppFixture first, then load a Shell over it, and then drive it through RouteHelper, Storage
 * or the localization service. Results are read both from the static route record and from the QML
 * page stack, since the two must agree. A fixture is declared before its Shell, so the window and
 * its engine are destroyed while the fixture still exists.
 */
#include "app_fixture.h"

#include <app_constants.h>
#include <key_value_store.h>
#include <language_controller.h>
#include <memory>
#include <optional>
#include <QFile>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <shell/app_routes.h>
#include <shell/app_style.h>
#include <shell/app_theme.h>
#include <shell/localization.h>
#include <storage.h>

// Keeps the statically linked QML module in the program; without a reference the linker could drop
// its plugin.
Q_IMPORT_QML_PLUGIN(TessalyPlugin)

using namespace tessaly;
using namespace tessaly::test;

namespace {

const QUrl rootUrl(QStringLiteral("qrc:/qt/qml/Tessaly/qml/shell/MyApp.qml"));

// The root as the app shows it, over a fixture that has gone through start-up.
struct Shell {
    // The engine owns the root object. The two pointers below only refer into that object tree and
    // are valid as long as the engine lives.
    QQmlApplicationEngine engine;
    QQuickWindow* window = nullptr;
    QObject* stack = nullptr;

    bool load() {
        // As in main(): Qt 6.4 does not look for the module's QML types under qrc:/qt/qml itself.
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        engine.load(rootUrl);
        // load() reports no failure by itself: a file with errors just leaves the list of root
        // objects empty.
        if (engine.rootObjects().isEmpty()) {
            return false;
        }
        window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
        stack = window ? window->findChild<QObject*>(QStringLiteral("pageStack")) : nullptr;
        return window && stack;
    }
    // This and currentPage() use stack unchecked, so load() must have returned true before either
    // is called.
    int depth() const { return stack->property("depth").toInt(); }
    QQuickItem* currentPage() const { return stack->property("currentItem").value<QQuickItem*>(); }
};

// The libraries mapped into this process, where the system tells.
std::optional<QByteArray> mappedLibraries() {
    // Exists on Linux. Elsewhere the open fails, and the empty optional lets the caller leave out
    // the library checks instead of failing.
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    return maps.readAll();
}

} // namespace

class TestAppShell : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { useAppStyle(); }

    // Each row names a route, the object name of a control on that screen, and a property that
    // tells the app's version of the control from a plain one.
    void screensUseTheAppStyle_data() {
        QTest::addColumn<QString>("route");
        QTest::addColumn<QString>("control");
        QTest::addColumn<QByteArray>("styleProperty"); // a property only the app's style gives
        QTest::newRow("login") << QStringLiteral("/auth/login") << QStringLiteral("loginButton")
                               << QByteArray("fill");
        QTest::newRow("register") << QStringLiteral("/auth/register") << QStringLiteral("repeatField")
                                  << QByteArray("revealButton");
        QTest::newRow("vaults") << QStringLiteral("/vaults") << QStringLiteral("addVaultButton")
                                << QByteArray("fill");
        QTest::newRow("settings") << QStringLiteral("/settings") << QStringLiteral("emailField")
                                  << QByteArray("iconName");
    }

    // The plain control names of every screen are the app's own style, and no other style is
    // loaded for them.
    void screensUseTheAppStyle() {
        QFETCH(QString, route);
        QFETCH(QString, control);
        QFETCH(QByteArray, styleProperty);
        AppFixture fixture;
        QVERIFY(fixture.start());
        Shell shell;
        QVERIFY(shell.load());
        RouteHelper::goTo(route);
        QQuickItem* item = shell.currentPage()->findChild<QQuickItem*>(control);
        QVERIFY(item);
        // property() gives an invalid QVariant for a name the object doesn't have. The value
        // itself doesn't matter here, only that the style declares the property.
        QVERIFY2(item->property(styleProperty.constData()).isValid(), qPrintable(control));
        if (const std::optional<QByteArray> mapped = mappedLibraries()) {
            // The map covers the whole process, and a loaded library normally stays in it. If the
            // login row brought this plugin in, the rows after it would fail too, so the first
            // failing row is the one to look at.
            QVERIFY(!mapped->contains("qtquickcontrols2materialstyleplugin"));
            // Nor the Quick Controls library itself: the screens need the templates only. (This
            // is the first case to load QML; quickControlsImportGetsTheAppStyle loads the library.)
            QVERIFY(!mapped->contains("libQt6QuickControls2.so"));
        }
    }

    // A QML file that imports QtQuick.Controls gets the app's style, chosen by the resources'
    // qtquickcontrols2.conf.
    void quickControlsImportGetsTheAppStyle() {
        // A bare engine without fixture or window: the style has to come from the import alone.
        QQmlEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(&engine);
        component.setData("import QtQuick.Controls\nButton { text: \"Sign in\" }", QUrl());
        // create() hands the object to the caller, hence the unique_ptr. It returns null when the
        // QML doesn't compile or an import is not found, and errorString() then says why.
        std::unique_ptr<QObject> button(component.create());
        QVERIFY2(button, qPrintable(component.errorString()));
        QVERIFY(button->property("fill").isValid()); // a property of the app's Button only
    }

    void startsAtLoginWithNoPreviousRoute() {
        AppFixture fixture;
        QVERIFY(fixture.start());
        Shell shell;
        QVERIFY(shell.load());
        QCOMPARE(shell.window->title(), QStringLiteral("Tessaly"));
        QCOMPARE(RouteHelper::currentRoute, std::optional<QString>(QStringLiteral("/auth/login")));
        QCOMPARE(RouteHelper::previousRoute, std::nullopt);
        // The record itself is empty at the start, but getPreviousRoute() falls back to the vaults
        // route, so a caller gets a usable route in both cases.
        QCOMPARE(RouteHelper::getPreviousRoute(), QStringLiteral("/vaults"));
        QCOMPARE(shell.depth(), 1);
        QCOMPARE(shell.currentPage()->objectName(), QStringLiteral("LoginView"));
    }

    // The limits are compared as exact numbers, so a change to them in the root QML needs the same
    // change here.
    void windowSizeLimits() {
        AppFixture fixture;
        QVERIFY(fixture.start());
        Shell shell;
        QVERIFY(shell.load());
        QCOMPARE(shell.window->minimumSize(), QSize(1600, 1200));
        QCOMPARE(shell.window->maximumSize(), QSize(2560, 1440));
    }

    // goTo() swaps the page instead of stacking it. Going from login to vaults to settings keeps
    // the depth at 1, while the previous route moves from /auth/login to /vaults.
    void goToReplacesAndRecordsThePreviousRoute() {
        AppFixture fixture;
        QVERIFY(fixture.start());
        Shell shell;
        QVERIFY(shell.load());

        RouteHelper::goTo(QStringLiteral("/vaults"));
        QCOMPARE(shell.depth(), 1);
        QCOMPARE(shell.currentPage()->objectName(), QStringLiteral("VaultsView"));
        QCOMPARE(RouteHelper::previousRoute, std::optional<QString>(QStringLiteral("/auth/login")));

        RouteHelper::goTo(QStringLiteral("/settings"));
        QCOMPARE(shell.depth(), 1);
        QCOMPARE(RouteHelper::currentRoute, std::optional<QString>(QStringLiteral("/settings")));
        QCOMPARE(RouteHelper::getPreviousRoute(), QStringLiteral("/vaults"));

        // A route that has no page changes neither the stack nor the record.
        RouteHelper::goTo(QStringLiteral("/nowhere"));
        QCOMPARE(RouteHelper::currentRoute, std::optional<QString>(QStringLiteral("/settings")));
        QCOMPARE(shell.currentPage()->objectName(), QStringLiteral("SettingsView"));
    }

    void restartRemovesEveryPageAndClosesDialogs() {
        AppFixture fixture;
        QVERIFY(fixture.start());
        Shell shell;
        QVERIFY(shell.load());
        RouteHelper::goTo(QStringLiteral("/vaults"));

        QQmlComponent component(&shell.engine);
        component.setData("import QtQuick.Controls\nDialog { modal: true; width: 200; height: 100 }", QUrl());
        // A popup made outside the window's own QML has no place to show itself, so it gets the
        // window's content item as parent at creation.
        QObject* dialog = component.createWithInitialProperties(
            {{QStringLiteral("parent"), QVariant::fromValue(shell.window->contentItem())}});
        QVERIFY2(dialog, qPrintable(component.errorString()));
        // registerDialog is a function of the root QML object, reached by name. Its untyped
        // parameter is passed as a QVariant; the call would not find the function with another
        // argument type.
        QMetaObject::invokeMethod(shell.window, "registerDialog",
                                  Q_ARG(QVariant, QVariant::fromValue(dialog)));
        QMetaObject::invokeMethod(dialog, "open");
        // opened turns true only once the dialog's enter transition has finished, so this has to
        // wait. It also makes sure that the restart meets a dialog that is really open.
        QTRY_VERIFY(dialog->property("opened").toBool());

        RouteHelper::restartAt(QStringLiteral("/auth/login"));
        // visible stays true during an exit transition, hence the wait here too.
        QTRY_VERIFY(!dialog->property("visible").toBool());
        QCOMPARE(shell.depth(), 1);
        QCOMPARE(shell.currentPage()->objectName(), QStringLiteral("LoginView"));
        // The record changes only when a page is created: the previous route is the one
        // that was current before the restart.
        QCOMPARE(RouteHelper::previousRoute, std::optional<QString>(QStringLiteral("/vaults")));
        // The component gave this object to the caller, and the visual parent set above does not
        // own it. It is deleted while the shell's engine still exists.
        delete dialog;
    }

    // The optional separates a missing setting from a stored false: the first gives the dark
    // theme, the second the light one.
    void storedThemeIsUsedFromTheFirstFrame_data() {
        QTest::addColumn<std::optional<bool>>("stored");
        QTest::addColumn<bool>("dark");
        QTest::newRow("nothing stored: dark") << std::optional<bool>() << true;
        QTest::newRow("useDarkTheme false: light") << std::optional<bool>(false) << false;
        QTest::newRow("useDarkTheme true: dark") << std::optional<bool>(true) << true;
    }

    void storedThemeIsUsedFromTheFirstFrame() {
        QFETCH(std::optional<bool>, stored);
        QFETCH(bool, dark);
        QTemporaryDir documents;
        // The setting is written through a separate store before the fixture exists, and
        // waitForSaved() makes sure it is on disk when the fixture opens the same directory. The
        // store's scope ends first, so the two are not open together.
        if (stored) {
            KeyValueStore store(documents.path());
            store.open();
            store.write(QStringLiteral("useDarkTheme"), *stored);
            QVERIFY(store.waitForSaved());
        }
        AppFixture fixture(1'700'000'000'000, documents.path());
        QVERIFY(fixture.start());
        Shell shell;
        QVERIFY(shell.load());
        // Nothing runs the event loop between load() and these checks, so a theme applied only
        // later would fail them.
        QCOMPARE(AppTheme::instance()->dark(), dark);
        const ThemeValues expected = dark ? darkTheme() : lightTheme();
        QCOMPARE(shell.window->color(), expected.background);
    }

    void storedLanguageIsUsedFromTheFirstScreen() {
        QTemporaryDir documents;
        {
            // The inner scope closes this store before the fixture opens one on the same
            // directory.
            KeyValueStore store(documents.path());
            store.open();
            store.write(QStringLiteral("language_code"), QStringLiteral("DE"));
            store.write(QStringLiteral("country_code"), QStringLiteral("de"));
            QVERIFY(store.waitForSaved());
        }
        AppFixture fixture(1'700'000'000'000, documents.path());
        QVERIFY(fixture.start());
        Shell shell;
        QVERIFY(shell.load());
        // The two stored codes are joined with an underscore and keep their case: "DE" and "de"
        // give "DE_de", which is also the key of the message table used below.
        QCOMPARE(AppConstants::selectedLocale.toText(), QStringLiteral("DE_de"));
        const QString german =
            Localization::instance()->texts().value(QStringLiteral("button_text_login")).toString();
        // Looking up a missing key gives an empty string on both sides, and two empty strings
        // would compare equal. This check rules that out before the comparison.
        QVERIFY(!german.isEmpty());
        QCOMPARE(german, fixture.services->localization()
                             .messages()
                             ->keys()
                             .value(QStringLiteral("DE_de"))
                             .value(QStringLiteral("button_text_login")));
    }

    void themeAndLanguageSwitchKeepThePageStack() {
        AppFixture fixture;
        QVERIFY(fixture.start());
        Shell shell;
        QVERIFY(shell.load());
        RouteHelper::goTo(QStringLiteral("/settings"));
        // Kept to compare the address at the end. The object name alone would not do, because a
        // settings page built anew would carry the same name.
        QQuickItem* page = shell.currentPage();
        QVERIFY(page);
        const QString routeBefore = RouteHelper::currentRoute.value_or(QString());
        const QString previousBefore = RouteHelper::previousRoute.value_or(QString());
        const QString englishLogin =
            Localization::instance()->texts().value(QStringLiteral("button_text_login")).toString();

        // The colour is read straight after the change with no wait, so the switch has to reach
        // the window's binding within this call.
        Storage::appThemeDarkMode.set(false);
        QCOMPARE(shell.window->color(), lightTheme().background);
        fixture.services->localization().chooseLanguageCode(QStringLiteral("DE"));
        // Only a difference from the earlier text is asked for, which shows that the table was
        // exchanged without tying the case to a wording.
        QVERIFY(Localization::instance()->texts().value(QStringLiteral("button_text_login")).toString() !=
                englishLogin);
        // What the screen shows follows the switch, not only the table.
        auto* title = page->findChild<QQuickItem*>(QStringLiteral("settingsTitle"));
        QVERIFY(title);
        const QString germanTitle =
            Localization::instance()->texts().value(QStringLiteral("text_title_settings")).toString();
        // Without this, an empty title and a missing text would match each other in the next
        // comparison.
        QVERIFY(!germanTitle.isEmpty());
        QCOMPARE(title->property("text").toString(), germanTitle);

        // The switch must update the page in place. Replacing it would lose what the user has on
        // the screen, and going through goTo() could alter the route record.
        QCOMPARE(shell.currentPage(), page);
        QCOMPARE(shell.depth(), 1);
        QCOMPARE(RouteHelper::currentRoute.value_or(QString()), routeBefore);
        QCOMPARE(RouteHelper::previousRoute.value_or(QString()), previousBefore);
    }

    // Expiry has the same outcome as a sign-out: the login route, a single page, no token and no
    // running timer.
    void sessionExpiryRestartsAtLogin() {
        AppFixture fixture;
        QVERIFY(fixture.start());
        Shell shell;
        QVERIFY(shell.load());
        RouteHelper::goTo(QStringLiteral("/vaults"));
        Storage::store().write(QStringLiteral("authToken"), QStringLiteral("t"));
        // The token's age is counted from the fixture's clock, so no real time has to pass. With a
        // sign time of T, the clock moves to T + sessionLengthMs + 1, one millisecond beyond the
        // allowed length.
        Storage::store().write(QStringLiteral("authTokenSign"), fixture.clock.now());
        Storage::startSessionTimer();
        fixture.clock.advance(Storage::sessionLengthMs + 1);
        // Moving the clock does not have to act at once; the wait gives the event loop time to
        // notice the expiry.
        QTRY_COMPARE(RouteHelper::currentRoute.value_or(QString()), QStringLiteral("/auth/login"));
        QCOMPARE(shell.depth(), 1);
        QVERIFY(!Storage::store().hasData(QStringLiteral("authToken")));
        QVERIFY(!Storage::sessionTimerActive());
    }
};

// Supplies main() with the application object that QML windows need. The moc file is included
// after it because the Q_OBJECT class is declared in a source file, not in a header.
QTEST_MAIN(TestAppShell)
#include "tst_app_shell.moc"
