/*
 * Checks that choosing to log out signs the user out, whether or not the service answers. Each
 * case signs in through signIn(), calls logout() on a DefaultAppBarController and waits in the
 * event loop until RouteHelper's static route record shows the login route. Storage, the API and
 * AppConfig hold state shared by the whole process, so init() and cleanup() set them up and clear
 * them around each case. The cases differ in what stands at the other end: nothing, a recording
 * HTTP peer, or a real service process.
 */
#include "app_fixture.h"
#include "http_peer.h"
#include "service_process.h"
#include "signed_in_window.h"

#include <api.h>
#include <api_endpoints.h>
#include <app_config.h>
#include <key_value_store.h>
#include <memory>
#include <QFile>
#include <QJSValue>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <shell/app_bar.h>
#include <shell/app_routes.h>
#include <shell/app_style.h>
#include <storage.h>

// References the statically linked QML module's plugin, so that the linker keeps it and the engine
// can find its types.
Q_IMPORT_QML_PLUGIN(TessalyPlugin)

using namespace tessaly;
using namespace tessaly::test;
using namespace Qt::StringLiterals;

namespace {

// An upper bound only: the waits return as soon as their condition holds.
constexpr int callTimeoutMs = 30'000;

// What sign-in leaves behind: the token (protected) and its time, the keep choice, the timer.
void signIn(const QString& token, qint64 nowMs) {
    Storage::sessionToken = token;
    Storage::setAuthToken(token);
    Storage::store().write(u"authTokenSign"_s, nowMs);
    Storage::store().write(u"keepLoggedIn"_s, true);
    Storage::store().save();
    Storage::startSessionTimer();
}

// A file that can't be opened gives a null value, and text that doesn't parse gives a discarded
// one instead of an exception. Neither is an object, so the caller's is_object() check catches
// both.
Json storeFileContent() {
    QFile file(Storage::store().storeFilePath());
    if (!file.open(QIODevice::ReadOnly)) {
        return Json();
    }
    return Json::parse(file.readAll().toStdString(), nullptr, false);
}

bool loggedOut() {
    return RouteHelper::currentRoute == std::optional<QString>(u"/auth/login"_s);
}

} // namespace

class TestAppBar : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this once, before the first init(), so the style is set before a case loads
    // QML.
    void initTestCase() { useAppStyle(); }

    void init() {
        API::reset();
        m_fixture = std::make_unique<AppFixture>();
        // A failure here makes Qt Test skip the test function, so the cases can use m_fixture
        // without checking it.
        QVERIFY(m_fixture->start());
    }
    void cleanup() {
        // The fixture goes first, while the configuration and the API state it ran with are still
        // in place. Clearing the configuration afterwards keeps one case's service address from
        // reaching the next.
        m_fixture.reset();
        AppConfig::setCurrent({});
        API::reset();
    }

    // An unreachable service must not keep the user signed in: the failed call still ends in the
    // full local sign-out.
    void logoutWithTheServiceUnreachable() {
        pointServiceAtNothing();
        RootWindow root;
        QVERIFY(root.load());
        signIn(u"token-abc"_s, m_fixture->clock.now());
        QVERIFY(Storage::sessionTimerActive());
        RouteHelper::goTo(u"/vaults"_s);
        QCOMPARE(root.currentPage()->objectName(), u"VaultsView"_s);
        // A page left below the current one must go as well.
        QJSValue stack = root.engine.toScriptValue(root.stack);
        stack.property(u"push"_s).callWithInstance(
            stack, {QJSValue(u"qrc:/qt/qml/Tessaly/qml/screens/SettingsView.qml"_s)});
        QCOMPARE(root.depth(), 2);

        auto* controller = qobject_cast<DefaultAppBarController*>(root.find(u"appBarController"_s));
        QVERIFY(controller);
        // No event loop runs between this call and the next three checks, so they see the state
        // while the request is still pending.
        controller->logout();
        // The answer is awaited first: nothing local has happened yet.
        QVERIFY(controller->loggingOut());
        QVERIFY(Storage::store().hasData(u"authToken"_s));
        QVERIFY(Storage::sessionTimerActive());

        // The checks after this one don't wait, so token, sign time, timer and page stack must all
        // be settled by the time the login route is seen.
        QTRY_VERIFY_WITH_TIMEOUT(loggedOut(), callTimeoutMs);
        QVERIFY(!Storage::store().hasData(u"authToken"_s));
        QVERIFY(!Storage::store().hasData(u"authTokenSign"_s));
        // The keep choice is a preference, not part of the session, and survives sign-out.
        QCOMPARE(Storage::store().readBool(u"keepLoggedIn"_s), std::optional<bool>(true));
        QVERIFY(!Storage::sessionTimerActive());
        QCOMPARE(root.depth(), 1);
        QCOMPARE(root.currentPage()->objectName(), u"LoginView"_s);

        // Waits for the pending save, since the file could otherwise still hold the content from
        // before sign-out.
        QVERIFY(Storage::store().waitForSaved());
        const Json onDisk = storeFileContent();
        QVERIFY(onDisk.is_object());
        QVERIFY(!onDisk.contains("authToken"));
        QVERIFY(!onDisk.contains("authTokenSign"));
        // The false default makes a missing key fail here as well.
        QCOMPARE(onDisk.value("keepLoggedIn", false), true);
    }

    void logoutSendsOneSignOutRequestWithTheToken() {
        testing::HttpPeer peer;
        QVERIFY(peer.start());
        peer.setAnswer(testing::PeerAnswer::json(200, Json::object()));
        AppConfig config;
        config.serviceBaseUrl = peer.baseUrl();
        config.transportKey = unusedTransportKey;
        AppConfig::setCurrent(config);
        signIn(u"token-abc"_s, m_fixture->clock.now());

        DefaultAppBarController controller;
        QSignalSpy busy(&controller, &DefaultAppBarController::loggingOutChanged);
        controller.logout();
        // Both calls happen before the event loop runs, so the second finds loggingOut() still
        // true.
        controller.logout(); // a second choice while the first runs
        QTRY_VERIFY_WITH_TIMEOUT(loggedOut(), callTimeoutMs);
        QVERIFY(!controller.loggingOut());
        // One change to true and one back to false. A second run started by the repeated call
        // would add to the count.
        QCOMPARE(busy.count(), 2);

        // Checked before first(), which must not be called on an empty list.
        QCOMPARE(peer.requests().size(), 1);
        const testing::RecordedRequest& request = peer.requests().first();
        QCOMPARE(request.method, QByteArray("DELETE"));
        QCOMPARE(request.target, QByteArray("/auth/logout"));
        QCOMPARE(request.header("Authorization"), std::optional<QByteArray>("Bearer token-abc"));
        QVERIFY(!Storage::store().hasData(u"authToken"_s));
    }

    // The rest of the sign-out must not depend on the controller that started it, because that
    // object is destroyed while the request is pending.
    void logoutFinishesWhenTheBarIsGoneMeanwhile() {
        pointServiceAtNothing();
        signIn(u"token-abc"_s, m_fixture->clock.now());
        auto controller = std::make_unique<DefaultAppBarController>();
        controller->logout();
        // The settings entry replaced the screen while the service answered.
        controller.reset();
        QTRY_VERIFY_WITH_TIMEOUT(loggedOut(), callTimeoutMs);
        QVERIFY(!Storage::store().hasData(u"authToken"_s));
        QVERIFY(!Storage::sessionTimerActive());
    }

    void logoutRevokesTheTokenAtTheService() {
#ifndef TESSALY_SERVICE_BINARY
        QSKIP("The reference service is not built");
#else
        // Declared before the service process so that it is destroyed after it: the directory
        // holds the key file and the data path the process was given.
        QTemporaryDir serviceDir;
        QVERIFY(serviceDir.isValid());
        const QString keyFile = serviceDir.filePath(u"transport.key"_s);
        // The same key reaches both sides, the service through the file and the app through
        // AppConfig.
        const QString key = ServiceProcess::writeTransportKey(keyFile);
        QVERIFY(!key.isEmpty());
        ServiceProcess service(QStringLiteral(TESSALY_SERVICE_BINARY), serviceDir.filePath(u"data"_s),
                               keyFile);
        QVERIFY2(service.start(), service.output().constData());
        AppConfig config;
        config.serviceBaseUrl = u"http://127.0.0.1:"_s + QString::number(service.port());
        config.transportKey = key;
        AppConfig::setCurrent(config);

        QFuture<APIResponse> registered =
            endpoints::registerAccount(u"bar@example.org"_s, u"a long password 1"_s, u"a long password 1"_s);
        // qWaitFor runs the event loop, which the call needs to make progress. Calling result() on
        // an unfinished future would block this thread instead.
        QVERIFY(QTest::qWaitFor([&] { return registered.isFinished(); }, callTimeoutMs));
        QCOMPARE(registered.result().code, 201);
        const auto token = endpoints::tokenFromAnswer(registered.result().data);
        QVERIFY(token);
        signIn(*token, m_fixture->clock.now());

        // Shows that the token works before sign-out, so that the 401 at the end can be put down
        // to the logout.
        QFuture<APIResponse> before = endpoints::checkSession();
        QVERIFY(QTest::qWaitFor([&] { return before.isFinished(); }, callTimeoutMs));
        QCOMPARE(before.result().code, 200);

        DefaultAppBarController controller;
        controller.logout();
        QTRY_VERIFY_WITH_TIMEOUT(loggedOut(), callTimeoutMs);

        // The in-memory token is gone after sign-out, and the service no longer accepts it.
        QVERIFY(!Storage::sessionToken);
        // Puts the old token back in memory, so that the last check tests the revoked token and
        // not merely a missing one.
        Storage::sessionToken = token;
        QFuture<APIResponse> after = endpoints::checkSession();
        QVERIFY(QTest::qWaitFor([&] { return after.isFinished(); }, callTimeoutMs));
        QCOMPARE(after.result().code, 401);
        QVERIFY(service.stop());
#endif
    }

private:
    // Replaced in init() and released in cleanup(), so no case sees another's fixture.
    std::unique_ptr<AppFixture> m_fixture;
};

QTEST_MAIN(TestAppBar)
#include "tst_app_bar.moc"
