/*
 * Drives the register view through its setters and _register(), then checks what an attempt leaves
 * behind: field errors, the current route, stored session values and the requests that went out.
 * Two tests talk to one reference service shared by the whole run and skip themselves if it did
 * not start; the other five start a SealedPeer of their own with prepared answers. Attempts finish
 * asynchronously, so a test starts one, waits in a QTRY macro for a route, an error text or
 * attemptFinished, and reads the results after that. Storage, route and API state are reached
 * statically and outlive a view, so every test starts an AppFixture before anything else and
 * cleanup() resets the API and the configuration afterwards.
 */
#include "app_fixture.h"
#include "auth_test_support.h"

#include <key_value_store.h>
#include <platform/secret_protection.h>
#include <QSignalSpy>
#include <QTest>
#include <screens/view_login.h>
#include <screens/view_register.h>
#include <shell/app_routes.h>
#include <storage.h>

using namespace tessaly;
using namespace tessaly::test;
using namespace Qt::StringLiterals;
using testing::PeerAnswer;
using testing::RecordedRequest;

namespace {

// Replaces the shorter default wait of the QTRY macros where a real service answers or a
// connection has to fail first.
constexpr int serviceTimeoutMs = 30'000;
// Has blanks inside, so trimming must touch the ends and leave the middle alone.
const QString accountPassword = u"correct horse 42"_s;

// Turns "no route yet" into a null string, so comparing with QString() checks that nothing was
// opened.
QString route() {
    return RouteHelper::currentRoute.value_or(QString());
}

void fill(ViewAuthRegister& view, const QString& email, const QString& password, const QString& repeat) {
    view.setEmail(email);
    view.setPassword(password);
    view.setPasswordRepeat(repeat);
}

// Lists as an earlier session leaves them; registration must replace them.
void leaveOldLists() {
    // One entry in each list: a later size of 0 proves replacement, a size of 1 proves the list
    // was left alone.
    Storage::vaults.set(makeVaultList({Vault::fromJson(vaultJson("old", "Old"))}));
    Storage::vaultShares.set(makeSharedVaultList({SharedVault::fromJson(sharedVaultJson("old-s", "Old"))}));
}

} // namespace

// Qt Test runs the private slots in declaration order. A slot ending in _data is not a test
// itself; it supplies the rows for the slot of the same name.
class TestViewRegister : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();

    // Against the reference service.
    void registersAndOpensEmptyLists();
    void refusedRegistration_data();
    void refusedRegistration();

    // Against in-test peers.
    void sendsTrimmedInputs();
    void asksForNothingButTheRegistration();
    void refusalShowsUnderTheTargetField_data();
    void refusalShowsUnderTheTargetField();
    void unreachableServiceClearsEarlierErrors();
    void successWithoutTokenDoesNothing();

private:
    bool requireService();
    QString newEmail() { return u"register-%1@example.org"_s.arg(++m_accounts); }

    ReferenceService m_service;
    bool m_serviceUp = false;
    // Filled by start() and shown as the reason when a test is skipped.
    QString m_serviceError;
    // Registered once in initTestCase(), so that a later attempt with it finds the address in use.
    QString m_takenEmail;
    int m_accounts = 0;
};

// A service that does not start is no failure here, because the tests with in-test peers can run
// without it. A failed QVERIFY in this slot, however, stops all the tests.
void TestViewRegister::initTestCase() {
    m_serviceUp = m_service.start(&m_serviceError);
    if (m_serviceUp) {
        m_takenEmail = newEmail();
        QVERIFY(m_service.registerAccount(m_takenEmail, accountPassword));
    }
}

// Runs after every test and every data row, also after a failure or a skip. The test's local
// fixture, peer and view are already destroyed by then.
void TestViewRegister::cleanup() {
    API::reset();
    AppConfig::setCurrent({});
}

void TestViewRegister::cleanupTestCase() {
    if (m_serviceUp) {
        QVERIFY(m_service.stop());
    }
}

bool TestViewRegister::requireService() {
    if (!m_serviceUp) {
        // The function is called directly because the QSKIP macro contains a bare return, which
        // does not compile in a function returning bool. It does not end the calling test, hence
        // the false that callers must act on.
        QTest::qSkip(qPrintable(m_serviceError), __FILE__, __LINE__);
        return false;
    }
    // Repeated for each test, since cleanup() resets the API after the one before.
    m_service.use();
    return true;
}

void TestViewRegister::registersAndOpensEmptyLists() {
    AppFixture fixture;
    QVERIFY(fixture.start());
    if (!requireService()) {
        return;
    }
    leaveOldLists();
    RecordingDelay delay;
    // Set up before the attempt so that it covers the whole registration; the checks for the
    // password and the token at the end rely on this.
    MessageCapture log;
    const QString email = newEmail();
    ViewAuthRegister view;
    // The service only accepts the two passwords as equal once both are trimmed.
    fill(view, u" "_s + email + u"\t"_s, u"  "_s + accountPassword, accountPassword + u" "_s);
    view._register();
    // The route is the only thing waited for. Everything checked below must therefore be in place
    // by the time the list opens.
    QTRY_COMPARE_WITH_TIMEOUT(route(), u"/vaults"_s, serviceTimeoutMs);

    QVERIFY(view.emailError().isEmpty() && view.passwordError().isEmpty() && view.repeatError().isEmpty());
    // The typed passwords are not kept once they have made the account.
    QCOMPARE(view.password(), QString());
    QCOMPARE(view.passwordRepeat(), QString());
    // No fixed waits on this screen.
    QVERIFY(delay.requested.isEmpty());
    // The stored address is the trimmed one, without the blank and the tab that were typed.
    QCOMPARE(Storage::userEmail, std::optional<QString>(email));
    // The service picks the id, so the test can only ask that there is one.
    QVERIFY(Storage::userId && !Storage::userId->isEmpty());
    QVERIFY(Storage::sessionToken);
    QCOMPARE(Storage::vaults()->size(), std::size_t(0));
    QCOMPARE(Storage::vaultShares()->size(), std::size_t(0));

    // Read after the registration, yet compared exactly with times stored during it. This works
    // only while the fixture's clock does not advance in between.
    const qint64 now = fixture.clock.now();
    const auto raw = Storage::store().readString(u"authToken"_s);
    // The raw stored text must be in protected form, while authToken() below has to give back the
    // plain token.
    QVERIFY(raw && platform::isProtectedValue(raw->toStdString()));
    QCOMPARE(Storage::authToken(), Storage::sessionToken);
    QCOMPARE(Storage::store().readInt(u"authTokenSign"_s), std::optional<qint64>(now));
    // An explicit false is expected; a missing entry would read as nullopt and fail.
    QCOMPARE(Storage::store().readBool(u"keepLoggedIn"_s), std::optional<bool>(false));
    QVERIFY(Storage::sessionTimerActive());
    // Expiry counts from the same clock value as authTokenSign, so the two lie exactly 7'200'000
    // apart.
    QCOMPARE(Storage::sessionExpiry(), std::optional<qint64>(now + 7'200'000));
    // On disk before the list opened.
    const Json onDisk = Json::parse(storeFileOnDisk().toStdString(), nullptr, false);
    // A key missing from the file reads as 0 and so does not match the clock value.
    QCOMPARE(onDisk.value("authTokenSign", qint64(0)), now);

    // Shows that the service itself accepts the new token, not just that one was stored.
    const APIResponse check = awaitResponse(endpoints::checkSession());
    QCOMPARE(check.code, 200);
    QVERIFY(!log.anyContains(accountPassword));
    QVERIFY(!log.anyContains(*Storage::sessionToken));

    // Never kept: the next visit of the login screen shows the form.
    ViewAuthLogin login;
    QVERIFY(!login.resumeAtOpen());
}

void TestViewRegister::refusedRegistration_data() {
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("repeat");
    QTest::addColumn<QString>("field"); // which error gets the service's message

    QTest::newRow("passwords differ")
        << u"differ@example.org"_s << accountPassword << u"another password"_s << u"repeat"_s;
    QTest::newRow("password too short")
        << u"short@example.org"_s << u"short"_s << u"short"_s << u"password"_s;
    QTest::newRow("not an e-mail address")
        << u"not-an-address"_s << accountPassword << accountPassword << u"email"_s;
    // The null address stands for m_takenEmail, which the test puts in its place. It tests
    // isNull(), so a row with an empty but non-null address would be sent as it is.
    QTest::newRow("address taken") << QString() << accountPassword << accountPassword << u"email"_s;
}

void TestViewRegister::refusedRegistration() {
    QFETCH(QString, email);
    QFETCH(QString, password);
    QFETCH(QString, repeat);
    QFETCH(QString, field);
    AppFixture fixture;
    QVERIFY(fixture.start());
    if (!requireService()) {
        return;
    }
    ViewAuthRegister view;
    fill(view, email.isNull() ? m_takenEmail : email, password, repeat);
    // A refusal opens no route, so this signal is what marks the end of the attempt.
    QSignalSpy finished(&view, &ViewAuthRegister::attemptFinished);
    view._register();
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, serviceTimeoutMs);

    // Each comparison pairs "no error" with "not the expected field". For the row with field
    // "repeat", the e-mail and password lines compare true with true and the repeat line false
    // with false, so exactly one error must show.
    QCOMPARE(view.emailError().isEmpty(), field != u"email");
    QCOMPARE(view.passwordError().isEmpty(), field != u"password");
    QCOMPARE(view.repeatError().isEmpty(), field != u"repeat");
    QCOMPARE(route(), QString());
    QCOMPARE(Storage::sessionToken, std::nullopt);
    QVERIFY(!Storage::store().hasData(u"authToken"_s));
    // A refusal leaves the typed repeat in place, whereas a successful registration empties it.
    QCOMPARE(view.passwordRepeat(), repeat);
}

void TestViewRegister::sendsTrimmedInputs() {
    AppFixture fixture;
    QVERIFY(fixture.start());
    SealedPeer peer;
    QVERIFY(peer.start());
    peer.on("/auth/register", 400, Json{{"target", "passwordRepeat"}, {"message", "Passwords differ"}});

    ViewAuthRegister view;
    // Two different passwords go as typed, blanks aside; the service decides.
    fill(view, u"  ada@example.org\n"_s, u"\tfirst pw "_s, u" second pw\r\n"_s);
    QSignalSpy finished(&view, &ViewAuthRegister::attemptFinished);
    view._register();
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(view.repeatError(), u"Passwords differ"_s);

    // The whole list is compared, so a second request or another path would fail as well.
    QCOMPARE(peer.paths(), QList<QByteArray>{"POST /auth/register"});
    const auto body = SealedPeer::openBody(peer.peer().requests().first());
    QVERIFY(body);
    const Json expected{
        {"email", "ada@example.org"}, {"password", "first pw"}, {"passwordRepeat", "second pw"}};
    // Comparing the dumps as text rejects extra fields too and prints both bodies on a mismatch.
    // The blank inside "first pw" stays; only the outer ones are gone.
    QCOMPARE(QString::fromStdString(body->dump()), QString::fromStdString(expected.dump()));
    // Registering happens without a session, so no credentials may be sent along.
    QCOMPARE(peer.peer().requests().first().header("Authorization"), std::nullopt);
    QVERIFY(view.emailError().isEmpty() && view.passwordError().isEmpty());
}

void TestViewRegister::asksForNothingButTheRegistration() {
    AppFixture fixture;
    QVERIFY(fixture.start());
    SealedPeer peer;
    QVERIFY(peer.start());
    peer.on("/auth/register", 201,
            Json{{"token", "new-token"}, {"user", userJson("u-5", "new@example.org", 1'700'000'000'000)}});
    // Offers one vault on purpose: if the view fetched the lists, the entry would show up below.
    peer.on("/vaults", 200,
            Json{{"vaults", Json::array({vaultJson("v-1", "Should not appear")})},
                 {"vault_shares", Json::array()}});
    leaveOldLists();
    RecordingDelay delay;

    ViewAuthRegister view;
    fill(view, u"new@example.org"_s, u"pw"_s, u"pw"_s);
    view._register();
    QTRY_COMPARE(route(), u"/vaults"_s);

    QCOMPARE(peer.paths(), QList<QByteArray>{"POST /auth/register"});
    // Both the old list and the peer's list hold one vault, so 0 rules out either of them.
    QCOMPARE(Storage::vaults()->size(), std::size_t(0));
    QCOMPARE(Storage::vaultShares()->size(), std::size_t(0));
    QCOMPARE(Storage::sessionToken, std::optional<QString>(u"new-token"_s));
    QCOMPARE(Storage::userId, std::optional<QString>(u"u-5"_s));
    QCOMPARE(Storage::userCreatedAt, std::optional<qint64>(1'700'000'000'000));
    QCOMPARE(Storage::authToken(), std::optional<QString>(u"new-token"_s));
    QVERIFY(delay.requested.isEmpty());
}

void TestViewRegister::refusalShowsUnderTheTargetField_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QVariant>("target"); // invalid: no target
    QTest::addColumn<QString>("emailError");
    QTest::addColumn<QString>("passwordError");
    QTest::addColumn<QString>("repeatError");

    const QString message = u"Refused for a reason"_s;
    QTest::newRow("email") << 409 << QVariant(u"email"_s) << message << QString() << QString();
    QTest::newRow("password") << 400 << QVariant(u"password"_s) << QString() << message << QString();
    QTest::newRow("passwordRepeat") << 400 << QVariant(u"passwordRepeat"_s) << QString() << QString()
                                    << message;
    // A target that is none of the three fields leaves all of them without an error, although a
    // message came with it.
    QTest::newRow("another target") << 400 << QVariant(u"username"_s) << QString() << QString() << QString();
    QTest::newRow("no target") << 500 << QVariant() << QString() << QString() << QString();
}

void TestViewRegister::refusalShowsUnderTheTargetField() {
    QFETCH(int, status);
    QFETCH(QVariant, target);
    QFETCH(QString, emailError);
    QFETCH(QString, passwordError);
    QFETCH(QString, repeatError);
    AppFixture fixture;
    QVERIFY(fixture.start());
    SealedPeer peer;
    QVERIFY(peer.start());

    Json refusal{{"message", "Refused for a reason"}};
    // Without a target the key is left out altogether rather than sent as null.
    if (target.isValid()) {
        refusal["target"] = target.toString().toStdString();
    }
    // Earlier answers leave an error under each field in turn.
    peer.onSequence(
        "/auth/register",
        {SealedPeer::sealed(400, Json{{"target", "email"}, {"message", "old e-mail error"}}),
         SealedPeer::sealed(400, Json{{"target", "password"}, {"message", "old password error"}}),
         SealedPeer::sealed(400, Json{{"target", "passwordRepeat"}, {"message", "old repeat error"}}),
         SealedPeer::sealed(status, refusal)});
    ViewAuthRegister view;

    // Nothing was filled in, yet the peer's answer is expected: the view must send empty inputs
    // and leave the judgement to the service.
    view._register();
    QTRY_COMPARE(view.emailError(), u"old e-mail error"_s);
    view._register();
    // Cleared as the attempt starts, before any answer.
    QCOMPARE(view.emailError(), QString());
    QTRY_COMPARE(view.passwordError(), u"old password error"_s);
    QCOMPARE(view.emailError(), QString());
    view._register();
    QTRY_COMPARE(view.repeatError(), u"old repeat error"_s);
    QCOMPARE(view.passwordError(), QString());

    // Created only now, so the three attempts before it are not counted and the last one brings
    // the size to 1.
    QSignalSpy finished(&view, &ViewAuthRegister::attemptFinished);
    view._register();
    // No event loop has run since _register(), so the error must have been cleared within the call
    // itself.
    QCOMPARE(view.repeatError(), QString());
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(view.emailError(), emailError);
    QCOMPARE(view.passwordError(), passwordError);
    QCOMPARE(view.repeatError(), repeatError);
    QCOMPARE(route(), QString());
}

void TestViewRegister::unreachableServiceClearsEarlierErrors() {
    AppFixture fixture;
    QVERIFY(fixture.start());
    SealedPeer peer;
    QVERIFY(peer.start());
    peer.on("/auth/register", 409, Json{{"target", "email"}, {"message", "Address taken"}});
    ViewAuthRegister view;
    // Stays in use for both attempts, so the second one is over when the count reaches 2.
    QSignalSpy finished(&view, &ViewAuthRegister::attemptFinished);
    fill(view, u"ada@example.org"_s, u"pw"_s, u"pw"_s);
    view._register();
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(view.emailError(), u"Address taken"_s);

    // Every connection now closes unanswered (the network layer tries twice).
    peer.on("/auth/register", [](const RecordedRequest&) { return PeerAnswer::drop(); });
    view._register();
    QVERIFY(view.emailError().isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 2, serviceTimeoutMs);
    // The 503 has no target: no field shows an error and nothing else happens.
    QVERIFY(view.emailError().isEmpty() && view.passwordError().isEmpty() && view.repeatError().isEmpty());
    QCOMPARE(route(), QString());
}

void TestViewRegister::successWithoutTokenDoesNothing() {
    AppFixture fixture;
    QVERIFY(fixture.start());
    SealedPeer peer;
    QVERIFY(peer.start());
    // A success status and a user, but no token: the status alone must not count as a
    // registration.
    peer.on("/auth/register", 201, Json{{"user", userJson()}});
    leaveOldLists();
    RecordingDelay delay;
    ViewAuthRegister view;
    QSignalSpy finished(&view, &ViewAuthRegister::attemptFinished);
    fill(view, u"ada@example.org"_s, u"pw"_s, u"pw"_s);
    view._register();
    QTRY_COMPARE(finished.size(), 1);

    QVERIFY(view.emailError().isEmpty() && view.passwordError().isEmpty() && view.repeatError().isEmpty());
    QVERIFY(delay.requested.isEmpty());
    QCOMPARE(route(), QString());
    QCOMPARE(Storage::sessionToken, std::nullopt);
    QVERIFY(!Storage::store().hasData(u"authToken"_s));
    QVERIFY(!Storage::sessionTimerActive());
    // The single old vault is still there, so the lists are not replaced when no session begins.
    QCOMPARE(Storage::vaults()->size(), std::size_t(1));
}

// The class with Q_OBJECT is defined in a .cpp file, so its moc output has to be included here,
// after the definition.
QTEST_MAIN(TestViewRegister)
#include "tst_view_register.moc"
