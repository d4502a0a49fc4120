/*
 * Checks the login screen from the typed form, or a stored sign-in, through to the vault list. A
 * sign-in stores its token and time, waits for the store file to be rewritten, fetches the vault
 * lists, pauses, then starts the session timer and moves to /vaults; a resume checks the stored
 * token first. Some tests use a shared reference service and are skipped when it cannot start,
 * while the others script a local peer to force particular answers. API, AppConfig, Storage and
 * RouteHelper hold static state, so each test sets up its own surroundings and they are cleared
 * afterwards.
 */
#include "app_fixture.h"
#include "auth_test_support.h"

#include <key_value_store.h>
#include <platform/secret_protection.h>
#include <QFile>
#include <QMutex>
#include <QRegularExpression>
#include <QTest>
#include <QWaitCondition>
#include <screens/view_login.h>
#include <shell/app_routes.h>
#include <storage.h>

using namespace tessaly;
using namespace tessaly::test;
using namespace Qt::StringLiterals;
using testing::PeerAnswer;
using testing::RecordedRequest;

// Lets a PeerAnswer be a test data column. The macro specialises a Qt template, so it has to stand
// outside any namespace.
Q_DECLARE_METATYPE(tessaly::testing::PeerAnswer)

namespace {

// Limit for waits that involve real network work; a wait ends as soon as its condition holds.
constexpr int serviceTimeoutMs = 30'000;
const QString accountPassword = u"correct horse 42"_s;

// No route at all reads as an empty string, so comparing with QString() means that the screen has
// not moved on.
QString route() {
    return RouteHelper::currentRoute.value_or(QString());
}

// Gives the braced numbers a QList type, which QCOMPARE needs to compare them with the recorded
// pauses.
QList<int> ints(std::initializer_list<int> values) {
    return QList<int>(values);
}

Json signInAnswer(const std::string& token = "token-1") {
    return Json{{"token", token}, {"user", userJson()}};
}

// Two own vaults and one shared one: the different sizes would show up if the lists were swapped.
Json listsAnswer() {
    return Json{{"vaults", Json::array({vaultJson("v-1", "Home"), vaultJson("v-2", "Work")})},
                {"vault_shares", Json::array({sharedVaultJson("v-9", "Team")})}};
}

// A kept or unkept sign-in as an earlier run leaves it in the store.
void storeSignIn(const std::optional<QString>& token, std::optional<bool> keep, qint64 signedAt) {
    // An absent value leaves its key unwritten. For keep this matters, because a missing
    // keepLoggedIn and a stored false are separate cases in the tests.
    if (token) {
        Storage::setAuthToken(*token);
    }
    // Written straight to the store so that a caller can give the sign-in any age.
    Storage::store().write(u"authTokenSign"_s, signedAt);
    if (keep) {
        Storage::store().write(u"keepLoggedIn"_s, *keep);
    }
}

} // namespace

// The service process is shared by the whole run, while fixtures, peers and views are local to
// each test. Except for listsWaitForTheStoreRewrite(), which configures Storage itself, the tests
// start an AppFixture before they create a view.
class TestViewLogin : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();

    // Against the reference service.
    void signsInAndLoadsBothLists();
    void refusedSignIn_data();
    void refusedSignIn();
    void nextStartResumesAKeptSession();
    void resumeWithARevokedTokenShowsTheForm();

    // Against in-test peers.
    void resumeAtOpen_data();
    void resumeAtOpen();
    void resumeStepsThroughItsWaits();
    void sendsTrimmedInputs_data();
    void sendsTrimmedInputs();
    void successWithoutTokenReturnsToTheForm();
    void refusalShowsUnderTheTargetField_data();
    void refusalShowsUnderTheTargetField();
    void unreachableServiceShowsNoFieldError();
    void failedVaultListStillOpensTheList_data();
    void failedVaultListStillOpensTheList();
    void signInIsOnDiskBeforeTheListsAreFetched_data();
    void signInIsOnDiskBeforeTheListsAreFetched();
    void listsWaitForTheStoreRewrite();

private:
    bool requireService();
    // The counter makes each address new within the run, so registrations do not collide: login-1,
    // login-2 and so on.
    QString newEmail() { return u"login-%1@example.org"_s.arg(++m_accounts); }

    ReferenceService m_service;
    // Stays false when the service could not start; requireService() then skips the test that
    // asked for it.
    bool m_serviceUp = false;
    QString m_serviceError;
    // One account registered for the whole run, for sign-ins that need an existing address but
    // change nothing in it.
    QString m_knownEmail;
    int m_accounts = 0;
};

// A service that does not start is only remembered here, not failed, so the tests with in-test
// peers still run.
void TestViewLogin::initTestCase() {
    m_serviceUp = m_service.start(&m_serviceError);
    if (m_serviceUp) {
        m_knownEmail = newEmail();
        QVERIFY(m_service.registerAccount(m_knownEmail, accountPassword));
    }
}

// Runs after each test and each data row, also after a failed one, so no service address or
// pending API state reaches the next.
void TestViewLogin::cleanup() {
    API::reset();
    AppConfig::setCurrent({});
}

void TestViewLogin::cleanupTestCase() {
    if (m_serviceUp) {
        QVERIFY(m_service.stop());
    }
}

bool TestViewLogin::requireService() {
    if (!m_serviceUp) {
        // The function is called directly because the QSKIP macro contains a plain return, which
        // does not fit a function returning bool. It only marks the test as skipped, so a caller
        // has to return by itself when it gets false.
        QTest::qSkip(qPrintable(m_serviceError), __FILE__, __LINE__);
        return false;
    }
    // Needed in each test, since cleanup() resets the configuration after the one before.
    m_service.use();
    return true;
}

void TestViewLogin::signsInAndLoadsBothLists() {
    AppFixture fixture;
    QVERIFY(fixture.start());
    if (!requireService()) {
        return;
    }
    const QString email = newEmail();
    // This first token only serves to create a vault, so that the sign-in below has something to
    // fetch.
    const auto ownToken = m_service.registerAccount(email, accountPassword);
    QVERIFY(ownToken);
    Storage::sessionToken = *ownToken;
    const APIResponse created = awaitResponse(endpoints::createVault(u"Home"_s, u"vpn_key"_s, QString()));
    QVERIFY2(created.code == 200 || created.code == 201, qPrintable(created.toString()));
    // The view must start signed out. Otherwise a token left from the preparation could pass for
    // the result of the login.
    Storage::sessionToken.reset();

    // Records the length of each pause the view asks for and, made like this, lets it go on
    // without being released by hand.
    RecordingDelay delay;
    MessageCapture log;
    ViewAuthLogin view;
    // Blanks around both inputs: the account's password only matches once they are gone.
    view.setEmail(u"  "_s + email + u" "_s);
    view.setPassword(u" "_s + accountPassword + u"\t"_s);
    view.setKeepLoggedIn(true);
    view._login();
    // The answer needs the event loop, so directly after the call the view is still busy with the
    // first step.
    QVERIFY(view.busy());
    QCOMPARE(view.statusText(), u"Logging in.."_s);

    QTRY_COMPARE_WITH_TIMEOUT(route(), u"/vaults"_s, serviceTimeoutMs);
    // A typed sign-in pauses once, after the lists have arrived. A resume has an additional 750 in
    // front, and a refusal gives 500 instead.
    QCOMPARE(delay.requested, ints({1500}));
    QCOMPARE(view.statusText(), u"Fetching Vaults.."_s);
    QVERIFY(view.busy());
    QVERIFY(view.emailError().isEmpty() && view.passwordError().isEmpty());
    // The typed password is not kept once it has signed in.
    QCOMPARE(view.password(), QString());

    // Different from the token used for the preparation, so it was issued by this login.
    QVERIFY(Storage::sessionToken && *Storage::sessionToken != *ownToken);
    QCOMPARE(Storage::userEmail, std::optional<QString>(email));
    QVERIFY(Storage::userId && !Storage::userId->isEmpty());
    QVERIFY(Storage::userCreatedAt && *Storage::userCreatedAt > 0);
    QCOMPARE(Storage::vaults()->size(), std::size_t(1));
    QCOMPARE(Storage::vaults()->front()->name(), u"Home"_s);
    QCOMPARE(Storage::vaultShares()->size(), std::size_t(0));

    // Kept protected at rest, readable again as the same token.
    const auto raw = Storage::store().readString(u"authToken"_s);
    // The raw stored text must be in protected form; the next check reads it back through Storage
    // and gets the usable token.
    QVERIFY(raw && platform::isProtectedValue(raw->toStdString()));
    QCOMPARE(Storage::authToken(), Storage::sessionToken);
    const qint64 now = fixture.clock.now();
    QCOMPARE(Storage::store().readInt(u"authTokenSign"_s), std::optional<qint64>(now));
    QCOMPARE(Storage::store().readBool(u"keepLoggedIn"_s), std::optional<bool>(true));
    QVERIFY(Storage::sessionTimerActive());
    // The session lasts 7'200'000 ms, two hours, counted from the stored sign-in time.
    QCOMPARE(Storage::sessionExpiry(), std::optional<qint64>(now + 7'200'000));

    // The new token really is a session of this account.
    const APIResponse check = awaitResponse(endpoints::checkSession());
    QCOMPARE(check.code, 200);
    QVERIFY(!log.anyContains(accountPassword));
    QVERIFY(!log.anyContains(*Storage::sessionToken));
}

void TestViewLogin::refusedSignIn_data() {
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("underEmail");

    QTest::newRow("wrong password") << QString() << u"not the password"_s << false;
    // The service does not tell an unknown address from a wrong password.
    QTest::newRow("unknown e-mail") << u"nobody@example.org"_s << accountPassword << false;
    // Trimming leaves an empty address, and that refusal is aimed at the e-mail field.
    QTest::newRow("empty e-mail") << u"   "_s << accountPassword << true;
}

void TestViewLogin::refusedSignIn() {
    QFETCH(QString, email);
    QFETCH(QString, password);
    QFETCH(bool, underEmail);
    AppFixture fixture;
    QVERIFY(fixture.start());
    if (!requireService()) {
        return;
    }
    RecordingDelay delay;
    ViewAuthLogin view;
    // A null e-mail in the data stands for the registered account. The row with blanks is not
    // null, so it is typed as it is.
    view.setEmail(email.isNull() ? m_knownEmail : email);
    view.setPassword(password);
    view._login();
    QTRY_VERIFY_WITH_TIMEOUT(!view.busy(), serviceTimeoutMs);

    QCOMPARE(delay.requested, ints({500}));
    // Exactly one field carries the error. With underEmail true, the e-mail error must be filled
    // and the password error empty; with false it is the other way round.
    QCOMPARE(view.emailError().isEmpty(), !underEmail);
    QCOMPARE(view.passwordError().isEmpty(), underEmail);
    QCOMPARE(route(), QString());
    // A refused sign-in leaves no token, neither in memory nor in the store.
    QCOMPARE(Storage::sessionToken, std::nullopt);
    QVERIFY(!Storage::store().hasData(u"authToken"_s));
    // The inputs keep their text for the next try.
    QCOMPARE(view.password(), password);
}

void TestViewLogin::nextStartResumesAKeptSession() {
    // Declared outside the first run's block so that the folder outlives both fixtures.
    QTemporaryDir documents;
    const qint64 signedAt = 1'700'000'000'000;
    QString email;
    {
        // The block ends the first run: its view and fixture are gone before the second begins, so
        // the resume can only build on what was written to the folder.
        AppFixture first(signedAt, documents.path());
        QVERIFY(first.start());
        if (!requireService()) {
            return;
        }
        email = newEmail();
        const auto token = m_service.registerAccount(email, accountPassword);
        QVERIFY(token);
        Storage::sessionToken = *token;
        const APIResponse created =
            awaitResponse(endpoints::createVault(u"Kept"_s, u"star_border"_s, QString()));
        QVERIFY2(created.code == 200 || created.code == 201, qPrintable(created.toString()));
        Storage::sessionToken.reset();

        RecordingDelay delay;
        ViewAuthLogin view;
        view.setEmail(email);
        view.setPassword(accountPassword);
        view.setKeepLoggedIn(true);
        view._login();
        QTRY_COMPARE_WITH_TIMEOUT(route(), u"/vaults"_s, serviceTimeoutMs);
    }

    // One hour later, a new run over the same documents folder.
    AppFixture second(signedAt + 3'600'000, documents.path());
    // The clock now stands 3'600'000 ms after the sign-in, half of the two hours that a kept
    // session lasts.
    QVERIFY(second.start());
    m_service.use();
    // No route and no vaults: nothing from the first run is left in memory, so what appears later
    // was restored or fetched.
    QCOMPARE(route(), QString());
    QCOMPARE(Storage::vaults()->size(), std::size_t(0));
    RecordingDelay delay;
    MessageCapture log;
    ViewAuthLogin view;
    QVERIFY(view.resumeAtOpen());
    QVERIFY(view.busy());
    QCOMPARE(view.statusText(), u"Logging in.."_s);
    QTRY_COMPARE_WITH_TIMEOUT(route(), u"/vaults"_s, serviceTimeoutMs);

    // 750 follows the check of the stored token and 1500 the fetched lists.
    QCOMPARE(delay.requested, ints({750, 1500}));
    QCOMPARE(Storage::userEmail, std::optional<QString>(email));
    QCOMPARE(Storage::vaults()->size(), std::size_t(1));
    QCOMPARE(Storage::vaults()->front()->name(), u"Kept"_s);
    // The resumed session still ends two hours after the first sign-in.
    QCOMPARE(Storage::sessionExpiry(), std::optional<qint64>(signedAt + 7'200'000));
    // Resuming writes nothing.
    QCOMPARE(Storage::store().readInt(u"authTokenSign"_s), std::optional<qint64>(signedAt));
    QVERIFY(!log.anyContains(*Storage::sessionToken));
}

void TestViewLogin::resumeWithARevokedTokenShowsTheForm() {
    AppFixture fixture;
    QVERIFY(fixture.start());
    if (!requireService()) {
        return;
    }
    const auto token = m_service.registerAccount(newEmail(), accountPassword);
    QVERIFY(token);
    Storage::sessionToken = *token;
    // Ends the session on the service while the token text is kept for storing below.
    QCOMPARE(awaitResponse(endpoints::logout()).code, 200);
    Storage::sessionToken.reset();

    // One minute old and marked as kept, so the local conditions for a resume are met and the
    // refusal has to come from the service.
    const qint64 signedAt = fixture.clock.now() - 60'000;
    storeSignIn(*token, true, signedAt);
    RecordingDelay delay;
    MessageCapture log;
    ViewAuthLogin view;
    // Besides silencing the line, ignoreMessage fails the test when no such message is printed, so
    // this also checks that the 401 is logged.
    QTest::ignoreMessage(QtDebugMsg,
                         QRegularExpression(u"^Error: \\[APIResponse\\] Code: 401 \\| Data: .*\\}$"_s));
    // True only says that a resume has begun; the refusal arrives later through the event loop.
    QVERIFY(view.resumeAtOpen());
    QTRY_VERIFY_WITH_TIMEOUT(!view.busy(), serviceTimeoutMs);

    QCOMPARE(route(), QString());
    // A refused resume goes back to the form at once, without the 500 ms pause that follows a
    // refused typed sign-in.
    QVERIFY(delay.requested.isEmpty());
    QVERIFY(view.emailError().isEmpty() && view.passwordError().isEmpty());
    QVERIFY(!Storage::sessionTimerActive());
    // The stored values stay as they are.
    QCOMPARE(Storage::authToken(), std::optional<QString>(*token));
    QCOMPARE(Storage::store().readInt(u"authTokenSign"_s), std::optional<qint64>(signedAt));
    QVERIFY(!log.anyContains(*token));
}

void TestViewLogin::resumeAtOpen_data() {
    QTest::addColumn<bool>("hasToken");
    QTest::addColumn<QVariant>("keep"); // invalid: no keepLoggedIn key
    QTest::addColumn<qint64>("ageMs");
    QTest::addColumn<bool>("resumes");

    QTest::newRow("kept, signed in a moment ago") << true << QVariant(true) << qint64(0) << true;
    // The limit is inclusive: an age of 7'200'000 ms still resumes, and the next row, one
    // millisecond older, does not.
    QTest::newRow("kept, exactly two hours ago") << true << QVariant(true) << qint64(7'200'000) << true;
    QTest::newRow("kept, two hours and 1 ms ago") << true << QVariant(true) << qint64(7'200'001) << false;
    QTest::newRow("not kept, a moment ago") << true << QVariant(false) << qint64(0) << false;
    // A missing key counts like false: only a stored true allows a resume.
    QTest::newRow("no keepLoggedIn key") << true << QVariant() << qint64(0) << false;
    QTest::newRow("kept, but no token") << false << QVariant(true) << qint64(0) << false;
}

void TestViewLogin::resumeAtOpen() {
    QFETCH(bool, hasToken);
    QFETCH(QVariant, keep);
    QFETCH(qint64, ageMs);
    QFETCH(bool, resumes);
    AppFixture fixture;
    QVERIFY(fixture.start());
    SealedPeer peer;
    QVERIFY(peer.start());
    // These user values differ from what the store holds, so finding them in Storage later shows
    // that they came from the check answer.
    peer.on("/auth/check", 200, Json{{"user", userJson("u-7", "kept@example.org", 1'600'000'000'000)}});
    peer.on("/vaults", 200, listsAnswer());
    RecordingDelay delay;

    const qint64 signedAt = fixture.clock.now() - ageMs;
    // Turns the data columns into present or absent keys; an invalid QVariant becomes nullopt and
    // keepLoggedIn is not written.
    storeSignIn(hasToken ? std::optional<QString>(u"stored-token"_s) : std::nullopt,
                keep.isValid() ? std::optional<bool>(keep.toBool()) : std::nullopt, signedAt);
    ViewAuthLogin view;
    // The decision rests on the stored values alone and is returned before any answer can arrive.
    QCOMPARE(view.resumeAtOpen(), resumes);
    if (!resumes) {
        // The empty form: nothing asked, nothing set, the checkbox unticked.
        QVERIFY(!view.busy());
        QVERIFY(!view.keepLoggedIn());
        QVERIFY(view.email().isEmpty());
        QCOMPARE(Storage::sessionToken, std::nullopt);
        QCOMPARE(route(), QString());
        return;
    }
    QTRY_COMPARE(route(), u"/vaults"_s);
    // The stored token is checked before the lists are requested, and nothing else is asked.
    QCOMPARE(peer.paths(), (QList<QByteArray>{"GET /auth/check", "GET /vaults"}));
    QCOMPARE(peer.peer().requests().first().header("Authorization"),
             std::optional<QByteArray>("Bearer stored-token"));
    QCOMPARE(delay.requested, ints({750, 1500}));
    QCOMPARE(Storage::userId, std::optional<QString>(u"u-7"_s));
    QCOMPARE(Storage::userEmail, std::optional<QString>(u"kept@example.org"_s));
    QCOMPARE(Storage::userCreatedAt, std::optional<qint64>(1'600'000'000'000));
    QCOMPARE(Storage::vaults()->size(), std::size_t(2));
    QCOMPARE(Storage::vaults()->at(1)->name(), u"Work"_s);
    QCOMPARE(Storage::vaultShares()->size(), std::size_t(1));
    // The stored sign-in time counts, not the time of the resume. In the row aged exactly two
    // hours this equals the clock's present time.
    QCOMPARE(Storage::sessionExpiry(), std::optional<qint64>(signedAt + 7'200'000));
}

void TestViewLogin::resumeStepsThroughItsWaits() {
    AppFixture fixture;
    QVERIFY(fixture.start());
    SealedPeer peer;
    QVERIFY(peer.start());
    peer.on("/auth/check", 200, Json{{"user", userJson()}});
    peer.on("/vaults", 200, listsAnswer());
    // With false each pause is held until releaseNext(), which lets the test look at the state
    // between two steps.
    RecordingDelay delay(false);
    const qint64 signedAt = fixture.clock.now() - 3'600'000;
    storeSignIn(u"stored-token"_s, true, signedAt);

    ViewAuthLogin view;
    QVERIFY(view.resumeAtOpen());
    // A pending pause means that the check has been answered and the view now waits out its first
    // 750 ms.
    QTRY_COMPARE(delay.pendingCount(), 1);
    QCOMPARE(delay.requested, ints({750}));
    QCOMPARE(view.statusText(), u"Logging in.."_s);
    // The lists are not requested until the first pause has ended.
    QCOMPARE(peer.paths(), QList<QByteArray>{"GET /auth/check"});

    QVERIFY(delay.releaseNext());
    // Compared without polling: releasing the pause runs the next step before releaseNext()
    // returns.
    QCOMPARE(view.statusText(), u"Fetching Vaults.."_s);
    // The count was back at 0 after the release; it returns to 1 when the lists have been answered
    // and the second pause begins.
    QTRY_COMPARE(delay.pendingCount(), 1);
    QCOMPARE(delay.requested, ints({750, 1500}));
    // The lists are in place; the timer and the move wait for the pause.
    QCOMPARE(Storage::vaults()->size(), std::size_t(2));
    QVERIFY(!Storage::sessionTimerActive());
    QCOMPARE(route(), QString());

    QVERIFY(delay.releaseNext());
    QCOMPARE(route(), u"/vaults"_s);
    QVERIFY(Storage::sessionTimerActive());
    QCOMPARE(Storage::sessionExpiry(), std::optional<qint64>(signedAt + 7'200'000));
    // The overlay stays until the screen is gone.
    QVERIFY(view.busy());
}

void TestViewLogin::sendsTrimmedInputs_data() {
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("sentEmail");
    QTest::addColumn<QString>("sentPassword");

    QTest::newRow("blanks around both")
        << u"  ada@example.org  "_s << u" secret pw "_s << u"ada@example.org"_s << u"secret pw"_s;
    QTest::newRow("tabs and line breaks")
        << u"\tada@example.org\r\n"_s << u"\npw\t"_s << u"ada@example.org"_s << u"pw"_s;
    // The form does not stop empty inputs itself: the request still goes out with two empty
    // strings, and the service decides.
    QTest::newRow("only blanks are sent empty") << u"   "_s << u"\t"_s << QString() << QString();
}

void TestViewLogin::sendsTrimmedInputs() {
    QFETCH(QString, email);
    QFETCH(QString, password);
    QFETCH(QString, sentEmail);
    QFETCH(QString, sentPassword);
    AppFixture fixture;
    QVERIFY(fixture.start());
    SealedPeer peer;
    QVERIFY(peer.start());
    // A refusal brings the view back to the form, where the typed text can be compared afterwards.
    peer.on("/auth/login", 401, Json{{"target", "password"}, {"message", "Wrong e-mail or password"}});
    RecordingDelay delay;

    ViewAuthLogin view;
    view.setEmail(email);
    view.setPassword(password);
    view._login();
    QTRY_VERIFY(!view.busy());

    QCOMPARE(peer.paths(), QList<QByteArray>{"POST /auth/login"});
    // The request body travels sealed, so it has to be opened before its fields can be read.
    const auto body = SealedPeer::openBody(peer.peer().requests().first());
    QVERIFY(body);
    // The whole body is compared, so an additional field would fail as well as a wrong value.
    const Json expected{{"email", sentEmail.toStdString()}, {"password", sentPassword.toStdString()}};
    QCOMPARE(QString::fromStdString(body->dump()), QString::fromStdString(expected.dump()));
    // No session exists yet, so the login request must not carry a token.
    QCOMPARE(peer.peer().requests().first().header("Authorization"), std::nullopt);
    // What was typed stays in the fields.
    QCOMPARE(view.email(), email);
    QCOMPARE(view.password(), password);
}

void TestViewLogin::successWithoutTokenReturnsToTheForm() {
    AppFixture fixture;
    QVERIFY(fixture.start());
    SealedPeer peer;
    QVERIFY(peer.start());
    // A status of 200 with a user but no token: the status alone must not count as a sign-in.
    peer.on("/auth/login", 200, Json{{"user", userJson()}});
    RecordingDelay delay;

    ViewAuthLogin view;
    view.setEmail(u"ada@example.org"_s);
    view.setPassword(u"pw"_s);
    view._login();
    QVERIFY(view.busy());
    QTRY_VERIFY(!view.busy());

    QVERIFY(view.emailError().isEmpty() && view.passwordError().isEmpty());
    // There is no message to read, so the form comes back without a pause.
    QVERIFY(delay.requested.isEmpty());
    QCOMPARE(peer.paths(), QList<QByteArray>{"POST /auth/login"});
    // Nothing may be half done: no token in memory, neither key in the store, and no request for
    // the lists.
    QCOMPARE(Storage::sessionToken, std::nullopt);
    QVERIFY(!Storage::store().hasData(u"authToken"_s));
    QVERIFY(!Storage::store().hasData(u"authTokenSign"_s));
    QCOMPARE(route(), QString());
}

void TestViewLogin::refusalShowsUnderTheTargetField_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QVariant>("target"); // invalid: no target
    QTest::addColumn<QString>("emailError");
    QTest::addColumn<QString>("passwordError");

    // Has to equal the message that refusalShowsUnderTheTargetField() puts into its third answer.
    const QString message = u"Refused for a reason"_s;
    QTest::newRow("email") << 400 << QVariant(u"email"_s) << message << QString();
    QTest::newRow("password") << 401 << QVariant(u"password"_s) << QString() << message;
    QTest::newRow("too many attempts, password") << 429 << QVariant(u"password"_s) << QString() << message;
    // A target that is neither of the two fields shows no message anywhere, whatever the status.
    QTest::newRow("a field this form lacks")
        << 400 << QVariant(u"passwordRepeat"_s) << QString() << QString();
    QTest::newRow("another target") << 409 << QVariant(u"account"_s) << QString() << QString();
    QTest::newRow("no target") << 500 << QVariant() << QString() << QString();
    // The number 7 checks that a target of the wrong JSON type is ignored and does not break the
    // handling of the answer.
    QTest::newRow("target not a text") << 400 << QVariant(7) << QString() << QString();
}

void TestViewLogin::refusalShowsUnderTheTargetField() {
    QFETCH(int, status);
    QFETCH(QVariant, target);
    QFETCH(QString, emailError);
    QFETCH(QString, passwordError);
    AppFixture fixture;
    QVERIFY(fixture.start());
    SealedPeer peer;
    QVERIFY(peer.start());

    Json refusal{{"message", "Refused for a reason"}};
    // Text and number are written with their own JSON types; an invalid target leaves the key out
    // altogether.
    if (target.typeId() == QMetaType::QString) {
        refusal["target"] = target.toString().toStdString();
    } else if (target.isValid()) {
        refusal["target"] = target.toInt();
    }
    // Two earlier attempts leave an error under each field in turn; each new one clears both.
    peer.onSequence("/auth/login",
                    {SealedPeer::sealed(400, Json{{"target", "email"}, {"message", "old e-mail error"}}),
                     SealedPeer::sealed(401, Json{{"target", "password"}, {"message", "old password error"}}),
                     SealedPeer::sealed(status, refusal)});
    // Pauses are held so that the errors can be read while the view is still busy.
    RecordingDelay delay(false);
    ViewAuthLogin view;

    // The fields are left empty because the scripted peer answers in sequence, whatever is sent.
    view._login();
    QTRY_COMPARE(delay.pendingCount(), 1);
    // The message is there at once; the form returns after the pause.
    QCOMPARE(view.emailError(), u"old e-mail error"_s);
    QVERIFY(view.busy());
    QVERIFY(delay.releaseNext());
    QVERIFY(!view.busy());

    view._login();
    // Checked before any answer can arrive: starting an attempt clears the old error by itself.
    QCOMPARE(view.emailError(), QString());
    QTRY_COMPARE(delay.pendingCount(), 1);
    QCOMPARE(view.emailError(), QString());
    QCOMPARE(view.passwordError(), u"old password error"_s);
    QVERIFY(delay.releaseNext());

    // The old password error is showing when this attempt starts. A row that expects two empty
    // errors, such as the one without a target, therefore also proves that it was cleared.
    view._login();
    QTRY_COMPARE(delay.pendingCount(), 1);
    QCOMPARE(view.emailError(), emailError);
    QCOMPARE(view.passwordError(), passwordError);
    QVERIFY(delay.releaseNext());
    QVERIFY(!view.busy());
    // Each refusal costs one pause of 500 ms, whether or not its target matched a field.
    QCOMPARE(delay.requested, ints({500, 500, 500}));
    QCOMPARE(route(), QString());
}

void TestViewLogin::unreachableServiceShowsNoFieldError() {
    AppFixture fixture;
    QVERIFY(fixture.start());
    SealedPeer peer;
    QVERIFY(peer.start());
    // The connection is closed without an answer, so there is no target and no message to show.
    peer.on("/auth/login", [](const RecordedRequest&) { return PeerAnswer::drop(); });
    RecordingDelay delay;

    ViewAuthLogin view;
    view.setEmail(u"ada@example.org"_s);
    view.setPassword(u"pw"_s);
    view._login();
    QTRY_VERIFY_WITH_TIMEOUT(!view.busy(), serviceTimeoutMs);
    // An unreachable service gets the same 500 ms pause as a refusal before the form returns.
    QCOMPARE(delay.requested, ints({500}));
    QVERIFY(view.emailError().isEmpty());
    QVERIFY(view.passwordError().isEmpty());
    QCOMPARE(route(), QString());
}

void TestViewLogin::failedVaultListStillOpensTheList_data() {
    QTest::addColumn<PeerAnswer>("answer");

    QTest::newRow("refused") << SealedPeer::sealed(500, Json{{"message", "Internal error"}});
    QTest::newRow("unreachable") << PeerAnswer::drop();
    // A 200 that lacks one of the two lists counts as a failed fetch, even though the other list
    // is readable.
    QTest::newRow("no vault_shares list") << SealedPeer::sealed(200, Json{{"vaults", Json::array()}});
    // The vault has an id and nothing else, so it cannot be read as a complete one.
    QTest::newRow("a malformed vault") << SealedPeer::sealed(
        200, Json{{"vaults", Json::array({Json{{"id", "v-1"}}})}, {"vault_shares", Json::array()}});
}

void TestViewLogin::failedVaultListStillOpensTheList() {
    QFETCH(PeerAnswer, answer);
    AppFixture fixture;
    QVERIFY(fixture.start());
    SealedPeer peer;
    QVERIFY(peer.start());
    // The sign-in itself succeeds; only the fetch after it goes wrong, in the way the data row
    // says.
    peer.on("/auth/login", 200, signInAnswer());
    peer.on("/vaults", [answer](const RecordedRequest&) { return answer; });
    RecordingDelay delay;
    // Lists left from an earlier session must not survive.
    Storage::vaults.set(makeVaultList({Vault::fromJson(vaultJson("old", "Old"))}));
    Storage::vaultShares.set(makeSharedVaultList({SharedVault::fromJson(sharedVaultJson("old-s", "Old"))}));

    ViewAuthLogin view;
    view.setEmail(u"ada@example.org"_s);
    view.setPassword(u"pw"_s);
    view._login();
    QTRY_COMPARE_WITH_TIMEOUT(route(), u"/vaults"_s, serviceTimeoutMs);

    // A failed fetch pauses for 500 ms, not for the 1500 ms that follow loaded lists.
    QCOMPARE(delay.requested, ints({500}));
    QCOMPARE(Storage::vaults()->size(), std::size_t(0));
    QCOMPARE(Storage::vaultShares()->size(), std::size_t(0));
    // The user counts as signed in despite the failed fetch: the timer runs and the token stays.
    QVERIFY(Storage::sessionTimerActive());
    QCOMPARE(Storage::sessionToken, std::optional<QString>(u"token-1"_s));
}

void TestViewLogin::signInIsOnDiskBeforeTheListsAreFetched_data() {
    QTest::addColumn<bool>("keep");
    QTest::newRow("kept") << true;
    // Not kept: token and time are still stored, the session timer reads the time.
    QTest::newRow("not kept") << false;
}

void TestViewLogin::signInIsOnDiskBeforeTheListsAreFetched() {
    QFETCH(bool, keep);
    AppFixture fixture;
    QVERIFY(fixture.start());
    SealedPeer peer;
    QVERIFY(peer.start());
    peer.on("/auth/login", 200, signInAnswer("fresh-token"));
    peer.on("/auth/check", 200, Json{{"user", userJson()}});
    // Shared between the test and the handler, which fills it while the view is still signing in.
    auto onDisk = std::make_shared<Json>();
    // Takes its copy of the file at the moment the lists are requested. Reading it after the move
    // to /vaults could not show which came first.
    peer.on("/vaults", [onDisk](const RecordedRequest&) {
        *onDisk = Json::parse(storeFileOnDisk().toStdString(), nullptr, false);
        return SealedPeer::sealed(200, listsAnswer());
    });
    RecordingDelay delay;

    ViewAuthLogin view;
    view.setEmail(u"ada@example.org"_s);
    view.setPassword(u"pw"_s);
    view.setKeepLoggedIn(keep);
    view._login();
    QTRY_COMPARE(route(), u"/vaults"_s);

    const qint64 now = fixture.clock.now();
    // Parsing runs with exceptions off, so a missing or half-written file gives a value that is
    // not an object and fails here with its content shown.
    QVERIFY2(onDisk->is_object(), onDisk->dump().c_str());
    // On disk only the presence of the token is checked; its readable value is compared through
    // Storage below.
    QVERIFY(onDisk->contains("authToken"));
    QCOMPARE(onDisk->value("authTokenSign", qint64(0)), now);
    // The default is the opposite of the expected value, so a missing key fails too: with keep
    // true, an absent key would read as false.
    QCOMPARE(onDisk->value("keepLoggedIn", !keep), keep);
    QCOMPARE(Storage::authToken(), std::optional<QString>(u"fresh-token"_s));
    QCOMPARE(Storage::sessionExpiry(), std::optional<qint64>(now + 7'200'000));

    // The next visit of the login screen resumes only a kept sign-in.
    RouteHelper::reset();
    // A second view over the same store, as if the screen were opened again. Token and time are
    // present in both rows, so only keepLoggedIn can make the difference.
    ViewAuthLogin next;
    QCOMPARE(next.resumeAtOpen(), keep);
    if (keep) {
        QTRY_COMPARE(route(), u"/vaults"_s);
        // The last request is the second fetch of the lists, and it must carry the token read back
        // from the store.
        QCOMPARE(peer.peer().requests().last().header("Authorization"),
                 std::optional<QByteArray>("Bearer fresh-token"));
    }
}

namespace {

// Holds every store rewrite at its start while closed.
struct RewriteGate {
    // Guards open; both the wait and the change happen under it, so a waiting thread cannot miss
    // the moment the gate opens.
    QMutex mutex;
    QWaitCondition opened;
    // Open at first, so the store can finish whatever it writes on opening.
    bool open = true;

    // Blocks the calling thread until the gate is open. It must not run on the test's own thread,
    // which is the one that opens the gate.
    void pass() {
        QMutexLocker lock(&mutex);
        // A loop and not a single check, because a wait condition can wake up without having been
        // signalled.
        while (!open) {
            opened.wait(&mutex);
        }
    }
    void setOpen(bool value) {
        QMutexLocker lock(&mutex);
        open = value;
        // Wakes waiting threads after a closing too; they see open still false and go back to
        // waiting.
        opened.wakeAll();
    }
};

} // namespace

void TestViewLogin::listsWaitForTheStoreRewrite() {
    QTemporaryDir dir;
    // Shared ownership, because the store's file factory and the teardown below both hold on to
    // the gate.
    auto gate = std::make_shared<RewriteGate>();
    // The store calls this to get the file for a rewrite, so waiting here holds the rewrite before
    // anything is written.
    KeyValueStore store(dir.path(), u"settings"_s, [gate](const QString& path) {
        gate->pass();
        return std::make_unique<QFile>(path);
    });
    store.open();
    // Whatever the opening writes is finished first, so that closing the gate later catches only
    // the rewrite caused by the sign-in.
    QVERIFY(store.waitForSaved());
    MockClock clock(1'700'000'000'000);
    Storage::Dependencies deps;
    // Storage gets a plain pointer to this local store, so it has to be reset before the store
    // goes out of scope.
    deps.store = &store;
    deps.clock = clock.function();
    deps.secrets = std::make_shared<PlainTestProtector>();
    Storage::configure(std::move(deps));
    // Declared after the store and so destroyed before it, also when a failed check leaves the
    // test early.
    struct Teardown {
        std::shared_ptr<RewriteGate> gate;
        ~Teardown() {
            // Opened before anything else, because a rewrite still held at the gate could not
            // finish otherwise.
            gate->setOpen(true);
            Storage::reset();
            RouteHelper::reset();
        }
    } teardown{gate};

    SealedPeer peer;
    QVERIFY(peer.start());
    peer.on("/auth/login", 200, signInAnswer());
    peer.on("/vaults", 200, listsAnswer());
    RecordingDelay delay;
    // Closed only now, when the setup has been saved and the next write will be the one made by
    // the sign-in.
    gate->setOpen(false);

    ViewAuthLogin view;
    view._login();
    // The answer was taken in: the keys are written, the file is not.
    QTRY_VERIFY(store.hasData(u"authTokenSign"_s));
    QCOMPARE(view.statusText(), u"Logging in.."_s);
    // With the file still unwritten, the view must not have asked for the lists.
    QCOMPARE(peer.paths(), QList<QByteArray>{"POST /auth/login"});

    gate->setOpen(true);
    // Opening the gate is all it takes: the rewrite finishes, the lists are fetched and the screen
    // moves on.
    QTRY_COMPARE(route(), u"/vaults"_s);
    QCOMPARE(peer.paths(), (QList<QByteArray>{"POST /auth/login", "GET /vaults"}));
}

QTEST_MAIN(TestViewLogin)
#include "tst_view_login.moc"
