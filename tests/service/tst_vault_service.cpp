/*
 * Drives the vault service through ApiRequest and ApiReply pairs and checks status, body, stored
 * rows and published events after each call. ServiceFixture supplies the service with its
 * repository, the store used for direct reads, the recorder of live events and the clock m_now,
 * which tests move by hand to reach expiry limits. A typical test registers accounts, makes and
 * shares a vault, lets a member join, clears the recorded events and then sends the request under
 * test. Sharing must be on and a share password alive before a join, and that join uses the
 * password up. The data-driven tests take their rows from the function of the same name ending in
 * _data.
 */
#include "service/domain/ids.h"
#include "service/domain/passwords.h"
#include "service/domain/vault_service.h"
#include "service/storage/sqlite_repository.h"
#include "service_fixture.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <protocol/json_text.h>
#include <QTemporaryDir>
#include <QTest>
#include <thread>

using namespace tessaly::service;
using namespace Qt::StringLiterals;
using namespace tessaly::service::test;

namespace {

// Kinds of caller tried against endpoints and live channels. Owner, Member and Stranger use their
// own valid session. The other three borrow the owner's identity and spoil one part of it: NoToken
// leaves the token out, Expired moves the clock 2 hours and 1 ms ahead, and OtherDevice sends the
// owner's token with a different device hash. A new value needs a branch in the switches of
// authorization() and channelAuthorization() and rows in their data functions.
enum class Caller { Owner, Member, Stranger, NoToken, Expired, OtherDevice };

} // namespace

// Lets Caller travel through QTest::addColumn and QFETCH. The macro specialises a Qt template, so
// it has to stand outside the anonymous namespace that holds the enum, and before its first use as
// a column type.
Q_DECLARE_METATYPE(Caller)

class TestVaultService : public QObject, public ServiceFixture {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls initTestCase() once and wraps init() and cleanup() around each test function,
    // and around each row of a data-driven one. Rows therefore share no accounts, vaults or clock
    // offsets, and a test may leave m_now wherever it ended.
    void initTestCase();
    void init();
    void cleanup();

    // Qt Test finds the data function by its name: X_data() runs first and X() then runs once per
    // row. Renaming one without the other leaves the test without rows, and its QFETCH calls fail.
    void routing_data();
    void routing();
    void locales_data();
    void locales();
    void repositoryFailureHidesDetails();
    void bodyThatIsNoObject();

    void registerValidation_data();
    void registerValidation();
    void registerAnswerAndSession();
    void registerDuplicateAddress();
    void loginAnswers();
    void loginUnknownAddressLooksLikeWrongPassword_data();
    void loginUnknownAddressLooksLikeWrongPassword();
    void sessionLifetimeAndDevice();
    void logoutRevokesOnlyThatToken();

    void authorization_data();
    void authorization();

    void listShapesAndOrder();
    void listingFollowsEveryChange_data();
    void listingFollowsEveryChange();
    void createVault_data();
    void createVault();
    void createVaultPassword();
    void patchVault();
    void patchVaultRefusals_data();
    void patchVaultRefusals();
    void deleteVault();

    void addEntry_data();
    void addEntry();
    void patchEntry_data();
    void patchEntry();
    void patchEntryUnchangedPublishesNothing();
    void deleteEntry();
    void entryOfAnotherVault();

    void sharingState();
    void sharePasswordExpiry();
    void joinCheck();
    void joinCodeRefusals();
    void joinSharePasswordRefusals_data();
    void joinSharePasswordRefusals();
    void joinOwnPassword();
    void joinIcon();
    void memberChangesReachOthersWithTheirOrigin();

    void parallelJoinsWithOneSharePassword();
    void parallelRegistrationsOfOneAddress();
    void parallelChangesAreAnnouncedInStoredOrder();

    void channelAuthorization_data();
    void channelAuthorization();
    void syncState();
};

// The cost has to be set before the first account is registered, because the hashes are made
// inside the test bodies.
void TestVaultService::initTestCase() {
    // The lowest Argon2id cost: these tests sign up a few hundred accounts.
    setAccountHashCost(AccountHashCost{1, 8, 1});
}

void TestVaultService::init() {
    setUpService();
}

void TestVaultService::cleanup() {
    tearDownService();
}

// Two groups of rows. The first holds paths that match no route and expects 404 whatever the
// method. The second holds paths whose shape is known, sent with a method that route does not
// have, and expects 405. The vault id "x" belongs to no vault, so these rows also show that the
// shape of the path decides, not a lookup.
void TestVaultService::routing_data() {
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");

    QTest::newRow("unknown root") << "GET"
                                  << "users" << 404;
    QTest::newRow("auth alone") << "POST"
                                << "auth" << 404;
    QTest::newRow("unknown auth word") << "POST"
                                       << "auth/signin" << 404;
    // The empty segment between the slashes must neither be dropped nor be taken for a vault id.
    // Dropped, the path would read "vaults/add", which has the shape of a single vault and would
    // give 405 for POST.
    QTest::newRow("empty vault segment") << "POST"
                                         << "vaults//add" << 404;
    QTest::newRow("too deep") << "GET"
                              << "vaults/x/share/new/again" << 404;
    QTest::newRow("share/other") << "GET"
                                 << "vaults/x/share/old" << 404;
    QTest::newRow("empty path") << "GET"
                                << "" << 404;
    // From here on the path itself exists, so the answer changes from 404 to 405.
    QTest::newRow("GET login") << "GET"
                               << "auth/login" << 405;
    QTest::newRow("POST check") << "POST"
                                << "auth/check" << 405;
    QTest::newRow("POST vaults") << "POST"
                                 << "vaults" << 405;
    QTest::newRow("PATCH create") << "PATCH"
                                  << "vaults/create" << 405;
    QTest::newRow("POST vault") << "POST"
                                << "vaults/x" << 405;
    QTest::newRow("GET add") << "GET"
                             << "vaults/x/add" << 405;
    QTest::newRow("POST share") << "POST"
                                << "vaults/x/share" << 405;
    QTest::newRow("POST share/new") << "POST"
                                    << "vaults/x/share/new" << 405;
    QTest::newRow("PUT join") << "PUT"
                              << "vaults/x/join" << 405;
    // Any third segment that is not a fixed word is read as an entry id. Entries are listed with
    // their vault and have no GET of their own, so the method is refused before anyone looks for
    // "y".
    QTest::newRow("GET entry") << "GET"
                               << "vaults/x/y" << 405;
    // Method names are compared with their case: POST auth/login is a route, "post" on the same
    // path is not.
    QTest::newRow("lower-case method") << "post"
                                       << "auth/login" << 405;
}

// Path and method are judged before the token: no sign-in needed to learn a path is wrong.
void TestVaultService::routing() {
    QFETCH(QString, method);
    QFETCH(QString, path);
    QFETCH(int, status);
    // No account is passed, so the request carries no session. If the token were judged first, the
    // rows for vault paths would come back as 401 instead of 404 or 405.
    const ApiReply reply = call(method.toStdString(), path.toStdString());
    STEP(expectRefusal(reply, status, {}));
}

// German is chosen when the language part of the locale is exactly "de", in any case, followed by
// nothing or by a separator such as "_" or "-". So "De_ch.UTF-8" counts, while "deu" is another
// language part and "en_DE" has German only as its region. Everything else here, the empty locale
// included, falls back to English.
void TestVaultService::locales_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<bool>("german");

    QTest::newRow("de") << "de" << true;
    QTest::newRow("DE_de") << "DE_de" << true;
    QTest::newRow("de_DE") << "de_DE" << true;
    QTest::newRow("de-AT") << "de-AT" << true;
    QTest::newRow("De_ch.UTF-8") << "De_ch.UTF-8" << true;
    QTest::newRow("en_US") << "en_US" << false;
    QTest::newRow("fr_FR") << "fr_FR" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("deu") << "deu" << false;
    QTest::newRow("d") << "d" << false;
    QTest::newRow("en_DE") << "en_DE" << false;
}

void TestVaultService::locales() {
    QFETCH(QString, locale);
    QFETCH(bool, german);
    const std::string l = locale.toStdString();

    // Three refusals are provoked on purpose at different stages: a missing session, a failed
    // field check and an unknown path. Each has to pick its text by the request's locale, so a
    // stage that ignores the locale shows up here.
    const ApiReply noSession = call("GET", "auth/check", Json::object(), nullptr, l);
    QCOMPARE(noSession.status, 401);
    QCOMPARE(q(noSession.body["message"].get<std::string>()),
             german ? QStringLiteral("Ihre Sitzung ist beendet. Bitte melden Sie sich erneut an.")
                    : QStringLiteral("Your session has ended. Please sign in again."));

    // The address is valid and the repeat matches, so the length of the password is the sole
    // reason for the refusal and the message is predictable.
    const ApiReply shortPassword = call(
        "POST", "auth/register",
        Json{{"email", "a@example.org"}, {"password", "short"}, {"passwordRepeat", "short"}}, nullptr, l);
    QCOMPARE(shortPassword.status, 400);
    QCOMPARE(q(shortPassword.body["message"].get<std::string>()),
             german ? QStringLiteral("Das Passwort muss mindestens 8 Zeichen lang sein.")
                    : QStringLiteral("The password must be at least 8 characters long."));

    const ApiReply unknownPath = call("GET", "nowhere", Json::object(), nullptr, l);
    QCOMPARE(q(unknownPath.body["message"].get<std::string>()),
             german ? QStringLiteral("Diese Adresse gibt es nicht.")
                    : QStringLiteral("This address does not exist."));
}

void TestVaultService::repositoryFailureHidesDetails() {
    Account ann;
    STEP(registerUser("ann@example.org", ann));
    // While this flag is set, the requests below must end in a 500 answer rather than in an
    // exception that reaches the caller.
    m_repo->failing = true;
    // The three requests reach the store by different ways: a listing, a session check and a
    // sign-in. The sign-in goes through login() because it needs credentials in its body, while
    // the other two send Ann's token.
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "vaults"}, {"GET", "auth/check"}, {"POST", "auth/login"}}) {
        const ApiReply reply = method == "POST" ? login(ann.email, accountPassword)
                                                : call(method, path, Json::object(), &ann, "de");
        QCOMPARE(reply.status, 500);
        QVERIFY(!reply.body.dump().empty());
        // The failure text of the store must stay out of the answer, so the body is searched for a
        // piece of it. The body has to hold something all the same, which the line before checks.
        QVERIFY2(reply.body.dump().find("secret_column") == std::string::npos, qPrintable(q(reply.body)));
        // A target names the input field at fault. With a failing store no field is to blame, so
        // none may be named.
        QVERIFY(!reply.body.contains("target"));
    }
    m_repo->failing = false;
    // A store failure during a login is not held against the address.
    for (int i = 0; i < 10; ++i) {
        m_repo->failing = true;
        QCOMPARE(login(ann.email, accountPassword).status, 500);
    }
    // Ten sign-ins with the right password have failed by now, each for want of the store. Had
    // they been counted as wrong passwords, this eleventh attempt could be held back; it has to
    // succeed at once.
    m_repo->failing = false;
    QCOMPARE(login(ann.email, accountPassword).status, 200);
}

// Covers the two ways in which a body has the wrong shape. An array has no fields at all, so the
// refusal names no target. An object whose "email" is a number is refused for that field, and the
// other two fields are valid so that nothing else can be blamed.
void TestVaultService::bodyThatIsNoObject() {
    const ApiReply reply = callAs("POST", "auth/register", Json::array({1, 2}), std::nullopt, "d");
    STEP(expectRefusal(reply, 400, {}));
    const ApiReply wrongType =
        callAs("POST", "auth/register",
               Json{{"email", 5}, {"password", accountPassword}, {"passwordRepeat", accountPassword}},
               std::nullopt, "d");
    STEP(expectRefusal(wrongType, 400, "email"));
}

// Each row gives the three inputs, the expected status and the field that a refusal must name; for
// 201 the target stays empty and is not looked at. Most refused rows have a single fault, so the
// target shows which check caught it. The last two rows have several faults and fix the order of
// the checks.
void TestVaultService::registerValidation_data() {
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("repeat");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("target");

    const QString good = QString::fromStdString(accountPassword);
    QTest::newRow("plain") << "ann@example.org" << good << good << 201 << "";
    QTest::newRow("sub-domain, plus") << "ann.lee+vault@mail.example.co.uk" << good << good << 201 << "";
    // Blanks and tabs around the address are cut off before it is judged, whereas the row "blank
    // inside" shows that a blank within it is a fault.
    QTest::newRow("surrounding blanks") << "  ann@example.org \t" << good << good << 201 << "";
    QTest::newRow("empty") << "" << good << good << 400 << "email";
    QTest::newRow("no at") << "ann.example.org" << good << good << 400 << "email";
    QTest::newRow("two at") << "ann@lee@example.org" << good << good << 400 << "email";
    QTest::newRow("no domain dot") << "ann@localhost" << good << good << 400 << "email";
    QTest::newRow("empty local") << "@example.org" << good << good << 400 << "email";
    QTest::newRow("blank inside") << "ann lee@example.org" << good << good << 400 << "email";
    QTest::newRow("double dot") << "ann..lee@example.org" << good << good << 400 << "email";
    QTest::newRow("label hyphen") << "ann@-example.org" << good << good << 400 << "email";
    QTest::newRow("empty label") << "ann@example..org" << good << good << 400 << "email";
    // The suffix "@example.org" has 12 characters, so this address has 262. Its form is otherwise
    // acceptable, which leaves the length as the reason for the refusal.
    QTest::newRow("too long") << QString(250, u'a') + u"@example.org"_s << good << good << 400 << "email";
    // This row and the next stand on both sides of the minimum of eight characters. Password and
    // repeat are equal in both, so the repeat cannot be the cause.
    QTest::newRow("7 characters") << "ann@example.org"
                                  << "1234567"
                                  << "1234567" << 400 << "password";
    QTest::newRow("8 characters") << "ann@example.org"
                                  << "12345678"
                                  << "12345678" << 201 << "";
    // Seven characters in fourteen bytes: the rule counts characters.
    QTest::newRow("7 umlauts") << "ann@example.org" << u"äöüäöüä"_s << u"äöüäöüä"_s << 400 << "password";
    // Eight characters in sixteen bytes, the counterpart of the row before. A byte count would
    // accept both rows; counting characters separates them.
    QTest::newRow("8 umlauts") << "ann@example.org" << u"äöüäöüäö"_s << u"äöüäöüäö"_s << 201 << "";
    QTest::newRow("repeat differs") << "ann@example.org" << good << good + u'!' << 400 << "passwordRepeat";
    QTest::newRow("repeat missing") << "ann@example.org" << good << "" << 400 << "passwordRepeat";
    // The e-mail address is judged first, then the password, then the repeat.
    QTest::newRow("all wrong") << "nope"
                               << "short"
                               << "other" << 400 << "email";
    // With the address in order, the short password is the first fault found, although the repeat
    // differs as well.
    QTest::newRow("password and repeat wrong") << "ann@example.org"
                                               << "short"
                                               << "other" << 400 << "password";
}

void TestVaultService::registerValidation() {
    QFETCH(QString, email);
    QFETCH(QString, password);
    QFETCH(QString, repeat);
    QFETCH(int, status);
    QFETCH(QString, target);

    const ApiReply reply = call("POST", "auth/register",
                                Json{{"email", email.toStdString()},
                                     {"password", password.toStdString()},
                                     {"passwordRepeat", repeat.toStdString()}});
    // A successful registration is followed by a sign-in with the trimmed address, which proves
    // that the account was stored and that its password was hashed from the text as sent, umlauts
    // included.
    if (status == 201) {
        QCOMPARE(reply.status, 201);
        QCOMPARE(q(reply.body["user"]["email"].get<std::string>()), email.trimmed().toLower());
        QCOMPARE(login(email.trimmed().toStdString(), password.toStdString()).status, 200);
    } else {
        STEP(expectRefusal(reply, status, target.toStdString()));
        // A refused registration must leave no account behind, so a sign-in finds none. The
        // expected 401 relies on no row having an empty password, because an empty one is refused
        // earlier with 400, as loginAnswers() shows.
        QCOMPARE(login("ann@example.org", password.toStdString()).status, 401);
    }
}

void TestVaultService::registerAnswerAndSession() {
    const ApiReply reply = callAs("POST", "auth/register",
                                  Json{{"email", "Ann.Lee@Example.ORG"},
                                       {"password", accountPassword},
                                       {"passwordRepeat", accountPassword}},
                                  std::nullopt, "device-1");
    QCOMPARE(reply.status, 201);
    // The whole set of keys is compared, not just the presence of some. A field added to the
    // answer by mistake, such as a password hash, fails the test.
    QCOMPARE(q(keysOf(reply.body)), names({"token", "user"}));
    QCOMPARE(q(keysOf(reply.body["user"])), names({"id", "email", "createdAt"}));
    QCOMPARE(q(reply.body["user"]["email"].get<std::string>()), QStringLiteral("ann.lee@example.org"));
    // The creation time is taken from the service's clock. Nothing has moved m_now yet, so it
    // equals startTime exactly.
    QCOMPARE(reply.body["user"]["createdAt"].get<std::int64_t>(), startTime);
    const std::string token = reply.body["token"].get<std::string>();
    QCOMPARE(token.size(), std::size_t{64});

    // The token works at once with the device hash it was issued for, so a client needs no
    // separate sign-in after registering.
    const ApiReply check = callAs("GET", "auth/check", Json::object(), token, "device-1");
    QCOMPARE(check.status, 200);
    // The check returns the same user object as the registration and nothing beside it; in
    // particular no new token is handed out.
    QCOMPARE(q(check.body), q(Json{{"user", reply.body["user"]}}));

    // Only the hash of the token is kept.
    QVERIFY(m_store->findSession(sha256Hex(token)).has_value());
    // Looking up the raw token must find nothing. Together with the line before, this shows that
    // the session is stored under the SHA-256 of the token, the same value that events carry as
    // originTokenHash.
    QVERIFY(!m_store->findSession(token).has_value());
    const auto user = m_store->findUserByEmail("ann.lee@example.org");
    QVERIFY(user.has_value());
    // rfind() with position 0 can match only at the very start, so this tests for a prefix without
    // scanning the rest of the hash.
    QVERIFY(user->passwordHash.rfind("$argon2id$", 0) == 0);
    QVERIFY(verifyAccountPassword(accountPassword, user->passwordHash));
}

// The second attempt writes the address with a leading blank and in capitals. It must still meet
// the first account, which works only if the address is brought to its stored form before it is
// compared.
void TestVaultService::registerDuplicateAddress() {
    Account ann;
    STEP(registerUser("ann@example.org", ann));
    const ApiReply again = call("POST", "auth/register",
                                Json{{"email", " ANN@example.org"},
                                     {"password", "another password"},
                                     {"passwordRepeat", "another password"}});
    STEP(expectRefusal(again, 409, "email"));
    // The first account keeps its password.
    QCOMPARE(login("ann@example.org", accountPassword).status, 200);
    QCOMPARE(login("ann@example.org", "another password").status, 401);
}

void TestVaultService::loginAnswers() {
    Account ann;
    STEP(registerUser("ann@example.org", ann));
    // Moves the sign-in five seconds away from the registration. Without this step, createdAt
    // would equal startTime even if the service filled in the time of the sign-in by mistake.
    m_now += 5000;
    const ApiReply reply =
        callAs("POST", "auth/login", Json{{"email", "  ANN@Example.org "}, {"password", accountPassword}},
               std::nullopt, ann.device);
    QCOMPARE(reply.status, 200);
    QCOMPARE(q(keysOf(reply.body)), names({"token", "user"}));
    QCOMPARE(q(reply.body["user"]["id"].get<std::string>()), q(ann.id));
    QCOMPARE(reply.body["user"]["createdAt"].get<std::int64_t>(), startTime);
    const std::string token = reply.body["token"].get<std::string>();
    // Each sign-in makes a session of its own instead of handing out the earlier token again.
    // logoutRevokesOnlyThatToken() depends on this as well.
    QVERIFY(token != ann.token);
    // Both sign-ins stay valid side by side.
    QCOMPARE(callAs("GET", "auth/check", Json::object(), token, ann.device).status, 200);
    QCOMPARE(call("GET", "auth/check", Json::object(), &ann).status, 200);

    // An empty field is a fault of the input and gives 400, while credentials that do not match
    // give 401. The 400 answers name the empty field.
    STEP(expectRefusal(login("", accountPassword), 400, "email"));
    STEP(expectRefusal(login("ann@example.org", ""), 400, "password"));
    // The password is compared as sent: the client has trimmed it already.
    STEP(expectRefusal(login("ann@example.org", accountPassword + " "), 401, "password"));
}

void TestVaultService::loginUnknownAddressLooksLikeWrongPassword_data() {
    QTest::addColumn<QString>("locale");
    QTest::newRow("en") << "en_GB";
    QTest::newRow("de") << "de_DE";
}

// Same status, message and target, and the unknown address is checked against a hash as well
// (its timing is for the benchmark, not for a test).
void TestVaultService::loginUnknownAddressLooksLikeWrongPassword() {
    QFETCH(QString, locale);
    Account ann;
    STEP(registerUser("ann@example.org", ann));
    // Address aside, the two attempts are identical: same password, device and locale. Any
    // difference between the answers can therefore come only from whether the account exists.
    const auto attempt = [&](const std::string& email) {
        return callAs("POST", "auth/login", Json{{"email", email}, {"password", "wrong password"}},
                      std::nullopt, "d", locale.toStdString());
    };
    const ApiReply wrongPassword = attempt("ann@example.org");
    const ApiReply unknown = attempt("nobody@example.org");
    STEP(expectRefusal(wrongPassword, 401, "password"));
    QCOMPARE(unknown.status, wrongPassword.status);
    // The complete bodies are compared, so an additional key or another wording for the unknown
    // address fails here even if status and target agree.
    QCOMPARE(q(unknown.body), q(wrongPassword.body));
    // The hash that stands in for a missing account must exist, otherwise there would be nothing
    // to check the given password against for an unknown address.
    QVERIFY(!dummyAccountPasswordHash().empty());
}

// A session lasts two hours counted from its sign-in and is bound to the device hash it was made
// with. The first half walks over the time limit, the second presents a fresh token in several
// altered ways.
void TestVaultService::sessionLifetimeAndDevice() {
    Account ann;
    STEP(registerUser("ann@example.org", ann));
    // The last valid moment is included: at startTime plus 2 hours the session still holds, 1 ms
    // later it does not. The successful check at the limit must not extend it, otherwise the next
    // check would pass too.
    m_now += 2 * hourMs;
    QCOMPARE(call("GET", "auth/check", Json::object(), &ann).status, 200);
    m_now += 1;
    STEP(expectRefusal(call("GET", "auth/check", Json::object(), &ann), 401, {}));

    // An expired session does not lock the account. The password opens a new one, whose two hours
    // start at the moved clock.
    const ApiReply fresh = login("ann@example.org", accountPassword);
    QCOMPARE(fresh.status, 200);
    const std::string token = fresh.body["token"].get<std::string>();
    QCOMPARE(callAs("GET", "auth/check", Json::object(), token, ann.device).status, 200);
    QCOMPARE(callAs("GET", "auth/check", Json::object(), token, "another-device").status, 401);
    // An empty device hash is treated as a wrong one, not as a request to skip the comparison.
    QCOMPARE(callAs("GET", "auth/check", Json::object(), token, "").status, 401);
    QCOMPARE(callAs("GET", "auth/check", Json::object(), token + "0", ann.device).status, 401);
    // An empty token is sent here, which is not the same as sending none: callAs() takes an
    // optional, and this one holds an empty string. Both must end as 401.
    QCOMPARE(callAs("GET", "auth/check", Json::object(), std::string(), ann.device).status, 401);
    // The hash itself is no token.
    QCOMPARE(callAs("GET", "auth/check", Json::object(), sha256Hex(token), ann.device).status, 401);
}

void TestVaultService::logoutRevokesOnlyThatToken() {
    Account ann;
    STEP(registerUser("ann@example.org", ann));
    // A second session of the same account on the same device. It must outlive the logout below,
    // so sessions cannot be revoked by user or by device.
    const ApiReply second = login("ann@example.org", accountPassword);
    QCOMPARE(second.status, 200);
    // Drops what the sign-ins may have recorded, so that the list of closed sessions checked below
    // comes from the logout alone.
    m_live.clear();
    const ApiReply out = call("DELETE", "auth/logout", Json::object(), &ann);
    QCOMPARE(out.status, 200);
    QCOMPARE(q(out.body), QStringLiteral("{}"));
    // The live channels opened with that token are closed, and only those.
    QCOMPARE(m_live.closedSessions(), std::vector<std::string>{sha256Hex(ann.token)});
    // The token is dead for every use tried here, a second logout included: that is answered 401
    // and not quietly accepted.
    QCOMPARE(call("GET", "auth/check", Json::object(), &ann).status, 401);
    QCOMPARE(call("GET", "vaults", Json::object(), &ann).status, 401);
    QCOMPARE(call("DELETE", "auth/logout", Json::object(), &ann).status, 401);
    QCOMPARE(callAs("GET", "auth/check", Json::object(), second.body["token"].get<std::string>(), ann.device)
                 .status,
             200);
}

// Builds the full table of 15 endpoints and 6 callers, which makes 90 rows. The paths and bodies
// hold the placeholders {vault}, {entry} and {share}, because the real ids do not exist until
// authorization() has set up its accounts and vault.
void TestVaultService::authorization_data() {
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("body");
    QTest::addColumn<Caller>("caller");
    QTest::addColumn<int>("status");

    // Expected statuses for the three callers with a valid session. The other three callers need
    // no column, since a request without a usable session gives 401 on all of these endpoints.
    struct Endpoint {
        const char* method;
        const char* path;
        const char* body;
        int owner;
        int member;
        int stranger;
    };
    // For actions kept to the owner, a member gets 403, since they know the vault anyway, and a
    // stranger gets 404, which does not reveal that it exists. Entries may be changed by owner and
    // member alike. The join rows run the other way round: the owner is refused with 400, the
    // member with 409 for having joined already, and the stranger is let in. A new endpoint
    // belongs in this table.
    const Endpoint endpoints[] = {
        {"GET", "auth/check", "{}", 200, 200, 200},
        {"DELETE", "auth/logout", "{}", 200, 200, 200},
        {"GET", "vaults", "{}", 200, 200, 200},
        {"POST", "vaults/create", R"({"name":"New","icon":"vpn_key","password":""})", 201, 201, 201},
        {"PATCH", "vaults/{vault}", R"({"name":"Renamed","icon":"","password":"","remove_password":false})",
         200, 403, 404},
        {"DELETE", "vaults/{vault}", "{}", 200, 403, 404},
        {"POST", "vaults/{vault}/add", R"({"name":"n","username":"u","password":"","url":"","notes":""})",
         201, 201, 404},
        {"PATCH", "vaults/{vault}/{entry}", R"({"name":"x","username":"","password":"","url":"","notes":""})",
         200, 200, 404},
        {"DELETE", "vaults/{vault}/{entry}", "{}", 200, 200, 404},
        {"GET", "vaults/{vault}/share", "{}", 200, 403, 404},
        {"PUT", "vaults/{vault}/share", R"({"share":false})", 200, 403, 404},
        {"GET", "vaults/{vault}/share/new", "{}", 200, 403, 404},
        {"DELETE", "vaults/{vault}/share", "{}", 200, 403, 404},
        {"GET", "vaults/{vault}/join", "{}", 400, 409, 200},
        {"POST", "vaults/{vault}/join",
         R"({"singleuse_password":"{share}","vault_password_hash":"","icon":""})", 400, 409, 201},
    };
    const std::pair<Caller, const char*> callers[] = {
        {Caller::Owner, "owner"},      {Caller::Member, "member"},   {Caller::Stranger, "stranger"},
        {Caller::NoToken, "no token"}, {Caller::Expired, "expired"}, {Caller::OtherDevice, "other device"},
    };
    for (const auto& e : endpoints) {
        for (const auto& [caller, name] : callers) {
            // The starting value stands for NoToken, Expired and OtherDevice; the branches below
            // replace it for the callers with a valid session.
            int status = 401;
            if (caller == Caller::Owner) {
                status = e.owner;
            } else if (caller == Caller::Member) {
                status = e.member;
            } else if (caller == Caller::Stranger) {
                status = e.stranger;
            }
            // addRow() formats the row name like printf, for example "GET auth/check, owner", so a
            // failing combination can be read off the test log or run alone.
            QTest::addRow("%s %s, %s", e.method, e.path, name)
                << QString::fromLatin1(e.method) << QString::fromLatin1(e.path) << QString::fromLatin1(e.body)
                << caller << status;
        }
    }
}

// Every endpoint for every kind of caller. A refusal changes nothing and publishes nothing, and
// a stranger's 404 reads exactly like that of a vault that does not exist.
void TestVaultService::authorization() {
    QFETCH(QString, method);
    QFETCH(QString, path);
    QFETCH(QString, body);
    QFETCH(Caller, caller);
    QFETCH(int, status);

    Account owner;
    Account member;
    Account stranger;
    STEP(registerUser("owner@example.org", owner));
    STEP(registerUser("member@example.org", member));
    STEP(registerUser("stranger@example.org", stranger));
    std::string vaultId;
    std::string entryId;
    std::string sharePassword;
    // The vault has no password of its own. That keeps the stranger's join simple, because a vault
    // with one would demand an own password from the joiner and answer 400.
    STEP(makeVault(owner, Json{{"name", "Family"}, {"icon", "favorite_border"}, {"password", ""}}, vaultId));
    STEP(makeEntry(owner, vaultId, entryId));
    STEP(shareOn(owner, vaultId, sharePassword));
    STEP(joinAs(member, vaultId, sharePassword));
    // Sharing is switched on a second time because the member's join used up the first share
    // password. The call puts a new one into sharePassword, which the stranger needs for the 201
    // of POST join.
    STEP(shareOn(owner, vaultId, sharePassword));
    // The preparation has published events of its own, such as the added entry. They have to go
    // before the check that a refusal publishes nothing.
    m_live.clear();

    // Takes the text by value because QString::replace() changes it in place. The vault id is a
    // parameter so that the same template can be filled once with the real id and once with an
    // unknown one. "vaults/{vault}/add" becomes "vaults/" plus the id plus "/add".
    const auto fill = [&](QString text, const std::string& vault) {
        return text.replace(u"{vault}"_s, q(vault))
            .replace(u"{entry}"_s, q(entryId))
            .replace(u"{share}"_s, q(sharePassword));
    };
    const std::string requestPath = fill(path, vaultId).toStdString();
    const Json requestBody = Json::parse(fill(body, vaultId).toStdString());
    // Puts into one text what a refused request could have changed: the owner's listing with
    // vaults and entries, the share state with its password, and the member's listing. It uses the
    // sessions of owner and member, so it works only while both are valid and the clock is where
    // it was.
    const auto snapshot = [&] {
        return q(call("GET", "vaults", Json::object(), &owner).body) +
               q(call("GET", "vaults/" + vaultId + "/share", Json::object(), &owner).body) +
               q(call("GET", "vaults", Json::object(), &member).body);
    };
    const QString before = snapshot();

    // Sends the row's method and body as the row's caller. It is a lambda over the path because a
    // 404 row sends the request twice.
    const auto send = [&](const std::string& p) {
        switch (caller) {
        case Caller::Owner:
            return call(method.toStdString(), p, requestBody, &owner);
        case Caller::Member:
            return call(method.toStdString(), p, requestBody, &member);
        case Caller::Stranger:
            return call(method.toStdString(), p, requestBody, &stranger);
        case Caller::NoToken:
            return callAs(method.toStdString(), p, requestBody, std::nullopt, owner.device);
        // The clock is put forward just for this one request and then set back. Left ahead, it
        // would expire the owner's and member's sessions too, and snapshot() would compare
        // refusals instead of listings.
        case Caller::Expired: {
            m_now += 2 * hourMs + 1;
            const ApiReply reply = call(method.toStdString(), p, requestBody, &owner);
            m_now -= 2 * hourMs + 1;
            return reply;
        }
        case Caller::OtherDevice:
            return callAs(method.toStdString(), p, requestBody, owner.token, "device-elsewhere");
        }
        // Each enumerator returns inside the switch; this line gives the lambda a result for the
        // path behind it that the compiler still sees.
        return ApiReply{};
    };
    const ApiReply reply = send(requestPath);
    // The body is added to the failure message, since a wrong status alone would not tell which
    // check answered.
    QVERIFY2(reply.status == status, qPrintable(QString::number(reply.status) + u' ' + q(reply.body)));
    if (status >= 400) {
        // The target is taken from the reply itself, so this checks the status and the form of the
        // refusal but not which field it names. The tests of the single endpoints do that.
        STEP(expectRefusal(reply, status, reply.body.value("target", std::string())));
        QCOMPARE(m_live.events().size(), std::size_t{0});
        QVERIFY(m_live.closed().empty());
        QCOMPARE(snapshot(), before);
    }
    if (status == 404) {
        // The same request with an id that belongs to no vault. The bodies must be equal to the
        // last byte, so that the answer gives a stranger no way to tell a foreign vault from a
        // missing one.
        const std::string unknownPath = fill(path, newUuid()).toStdString();
        const ApiReply unknown = send(unknownPath);
        QCOMPARE(unknown.status, 404);
        QCOMPARE(q(unknown.body), q(reply.body));
    }
}

// Fixes the keys and the order of the listing for an owner and for a member of the same vault. The
// clock moves 1000 ms between the steps: the first vault is made at startTime, the second vault
// and the first entry at +1000, the second entry at +2000 and the join at +3000. Distinct times
// make the expected order and the date fields unambiguous.
void TestVaultService::listShapesAndOrder() {
    Account owner;
    Account member;
    STEP(registerUser("owner@example.org", owner));
    STEP(registerUser("member@example.org", member));
    std::string first;
    std::string second;
    STEP(makeVault(owner, Json{{"name", "First"}, {"icon", "lock_outline"}, {"password", "vault pass"}},
                   first));
    m_now += 1000;
    STEP(makeVault(owner, Json{{"name", "Second"}, {"icon", "wifi_lock"}, {"password", ""}}, second));
    std::string e1;
    std::string e2;
    STEP(makeEntry(owner, first, e1));
    m_now += 1000;
    STEP(makeEntry(owner, first, e2));
    std::string sharePassword;
    STEP(shareOn(owner, first, sharePassword));
    m_now += 1000;
    // The member picks a password and an icon that differ from the owner's, so that the checks
    // further down can tell whose values are shown.
    STEP(joinAs(member, first, sharePassword, "member pass", "star_border"));

    const ApiReply mine = call("GET", "vaults", Json::object(), &owner);
    QCOMPARE(mine.status, 200);
    QCOMPARE(q(keysOf(mine.body)), names({"vaults", "vault_shares"}));
    QCOMPARE(mine.body["vaults"].size(), std::size_t{2});
    // An owner's vault appears under "vaults" only, even when it is shared. The member sees the
    // same vault under "vault_shares" only.
    QCOMPARE(mine.body["vault_shares"].size(), std::size_t{0});
    const Json& own = mine.body["vaults"][0];
    QCOMPARE(q(keysOf(own)),
             names({"id", "ownerId", "name", "icon", "createdAt", "passwordHash", "share", "entries"}));
    QCOMPARE(q(own["id"].get<std::string>()), q(first));
    QCOMPARE(q(own["ownerId"].get<std::string>()), q(owner.id));
    QCOMPARE(own["createdAt"].get<std::int64_t>(), startTime);
    QVERIFY(verifyVaultPassword("vault pass", own["passwordHash"].get<std::string>()));
    QCOMPARE(own["share"].get<bool>(), true);
    // Vaults are listed in the order of their creation, oldest first, and so are the entries
    // checked below.
    QCOMPARE(q(mine.body["vaults"][1]["id"].get<std::string>()), q(second));
    // A vault without a password shows an empty string here, not null. The answer to a PATCH that
    // removes the password uses null instead, see patchVault().
    QCOMPARE(q(mine.body["vaults"][1]["passwordHash"].get<std::string>()), QString());
    QCOMPARE(own["entries"].size(), std::size_t{2});
    QCOMPARE(q(own["entries"][0]["id"].get<std::string>()), q(e1));
    QCOMPARE(q(own["entries"][1]["id"].get<std::string>()), q(e2));
    QCOMPARE(q(keysOf(own["entries"][0])),
             names({"id", "name", "username", "password", "url", "notes", "createdAt"}));

    const ApiReply theirs = call("GET", "vaults", Json::object(), &member);
    QCOMPARE(theirs.body["vaults"].size(), std::size_t{0});
    QCOMPARE(theirs.body["vault_shares"].size(), std::size_t{1});
    const Json& shared = theirs.body["vault_shares"][0];
    QCOMPARE(q(keysOf(shared)), names({"shareId", "id", "ownerId", "name", "icon", "createdAt", "joinedAt",
                                       "passwordHash", "share", "entries"}));
    // The membership has an id of its own, apart from the vault's. Requests about the vault still
    // use "id".
    QVERIFY(shared["shareId"].get<std::string>() != first);
    QCOMPARE(q(shared["id"].get<std::string>()), q(first));
    QCOMPARE(q(shared["ownerId"].get<std::string>()), q(owner.id));
    QCOMPARE(q(shared["icon"].get<std::string>()), QStringLiteral("star_border"));
    QCOMPARE(shared["createdAt"].get<std::int64_t>(), startTime);
    // Three steps of 1000 ms lie before the join. createdAt stays the date of the vault, so the
    // two fields must not be mixed up.
    QCOMPARE(shared["joinedAt"].get<std::int64_t>(), startTime + 3000);
    // The member's own access password, not the owner's.
    QVERIFY(verifyVaultPassword("member pass", shared["passwordHash"].get<std::string>()));
    QVERIFY(!verifyVaultPassword("vault pass", shared["passwordHash"].get<std::string>()));
    // Owner and member get the same entries in the same order, compared as text.
    QCOMPARE(q(shared["entries"]), q(own["entries"]));
}

// Names a change and the users whose listing it must alter. The second column is checked in both
// directions: a listed user's text has to differ afterwards, and that of anyone else has to stay
// the same. The stranger is in no row and so must never see a difference.
void TestVaultService::listingFollowsEveryChange_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<QStringList>("changed"); // whose listings must look different afterwards
    const QStringList both{u"owner"_s, u"member"_s};
    const QStringList owner{u"owner"_s};
    QTest::newRow("vault created") << u"create"_s << owner;
    QTest::newRow("shared vault renamed") << u"rename"_s << both;
    // The member sees their own icon and access password, not the owner's.
    QTest::newRow("shared vault's icon") << u"icon"_s << owner;
    QTest::newRow("shared vault's password removed") << u"remove password"_s << owner;
    QTest::newRow("vault password set") << u"set password"_s << owner;
    QTest::newRow("shared vault deleted") << u"delete"_s << both;
    QTest::newRow("entry added by the member") << u"add entry"_s << both;
    QTest::newRow("entry changed") << u"change entry"_s << both;
    QTest::newRow("entry deleted") << u"delete entry"_s << both;
    QTest::newRow("sharing switched off") << u"share off"_s << both;
    // Switches on sharing for the vault that nobody has joined, so the owner's "share" flag is the
    // only thing to change.
    QTest::newRow("sharing switched on") << u"share on"_s << owner;
    // The owner's listing says whether a vault is shared but not who has joined, so a join leaves
    // it as it was.
    QTest::newRow("member joins another vault") << u"join"_s << QStringList{u"member"_s};
    // Share passwords appear in no listing, hence the empty list.
    QTest::newRow("new share password") << u"new share password"_s << QStringList{};
}

void TestVaultService::listingFollowsEveryChange() {
    // Listings are kept for their users' next listings. After each kind of change every user's
    // listing must be what a service that keeps none makes, byte for byte.
    QFETCH(QString, change);
    QFETCH(QStringList, changed);
    Account owner;
    Account member;
    Account stranger;
    STEP(registerUser("owner@example.org", owner));
    STEP(registerUser("member@example.org", member));
    STEP(registerUser("stranger@example.org", stranger));
    // The four vaults play different parts: "shared" has the member in it, "second" is shared but
    // not yet joined, "third" is not shared, and "strangers" belongs to someone whom no change may
    // touch.
    std::string shared;
    std::string second;
    std::string third;
    std::string strangers;
    STEP(makeVault(owner, Json{{"name", "Shared"}, {"icon", "lock_outline"}, {"password", "vault pass"}},
                   shared));
    STEP(makeVault(owner, Json{{"name", "Second"}, {"icon", "wifi_lock"}, {"password", ""}}, second));
    STEP(makeVault(owner, Json{{"name", "Third"}, {"icon", "vpn_key"}, {"password", ""}}, third));
    STEP(makeVault(stranger, Json{{"name", "Elsewhere"}, {"icon", "vpn_key"}, {"password", ""}}, strangers));
    std::string entry;
    // Holds the id of an entry that no change addresses, so it may be overwritten by the second
    // makeEntry() below. The extra entries give the listings something that must survive
    // unchanged.
    std::string other;
    STEP(makeEntry(owner, shared, entry));
    STEP(makeEntry(owner, shared, other));
    STEP(makeEntry(stranger, strangers, other));
    std::string sharePassword;
    STEP(shareOn(owner, shared, sharePassword));
    STEP(joinAs(member, shared, sharePassword, "member pass", "star_border"));
    std::string secondPassword;
    // The share password for the "join" row is made before the first listings are read. Made
    // later, it would switch on the "share" flag in the owner's text and blur what the join itself
    // changes.
    STEP(shareOn(owner, second, secondPassword));

    // A listing cache of zero bytes keeps nothing, so the second service has to build its text
    // from the store on each request. Both services work on the same repository and clock, which
    // makes the second a measure for the first.
    VaultService::Limits keepsNone;
    keepsNone.listingCacheBytes = 0;
    VaultService reference(
        *m_repo, m_live, [this] { return m_now.load(); }, keepsNone);
    // Calls the service directly instead of through call(), because it must be able to ask either
    // service and needs the text pointer of the reply rather than parsed JSON. It yields a null
    // pointer if the request fails or the reply has no text, which the callers check before they
    // read it.
    const auto listing = [&](VaultService& service, const Account& who) {
        ApiRequest request;
        request.method = "GET";
        request.segments = {"vaults"};
        request.locale = "en";
        request.deviceHash = who.device;
        request.bearerToken = who.token;
        const ApiReply reply = service.handle(request);
        return reply.status == 200 && reply.text ? reply.text : nullptr;
    };
    const std::vector<std::pair<QString, const Account*>> users{
        {u"owner"_s, &owner}, {u"member"_s, &member}, {u"stranger"_s, &stranger}};
    std::map<QString, std::string> before;
    for (const auto& [name, who] : users) {
        const auto first = listing(*m_service, *who);
        QVERIFY(first);
        // Kept: the next listing is the same text, not a new one.
        QVERIFY(listing(*m_service, *who) == first);
        // Copies the characters rather than keeping the pointer, so that the later comparison does
        // not depend on what becomes of the kept listing.
        before[name] = *first;
    }

    // Gives the change a time of its own. One second is far below the two hours of a session, so
    // all the tokens stay valid.
    m_now += 1000;
    // A failed QCOMPARE returns from this lambda only and not from the test function, which is why
    // the calls below are wrapped in STEP like the fixture's helpers.
    const auto patchVault = [&](const std::string& id, const Json& body) {
        QCOMPARE(call("PATCH", "vaults/" + id, body, &owner).status, 200);
    };
    if (change == u"create") {
        std::string created;
        STEP(makeVault(owner, Json{{"name", "New"}, {"icon", "vpn_key"}, {"password", ""}}, created));
    } else if (change == u"rename") {
        STEP(patchVault(shared, Json{{"name", "Renamed"}}));
    } else if (change == u"icon") {
        // The name is sent again as it is, so that the icon is the only difference. The next two
        // branches do the same for the password.
        STEP(patchVault(shared, Json{{"name", "Shared"}, {"icon", "vpn_key"}}));
    } else if (change == u"remove password") {
        STEP(patchVault(shared, Json{{"name", "Shared"}, {"remove_password", true}}));
    } else if (change == u"set password") {
        STEP(patchVault(third, Json{{"name", "Third"}, {"password", "new pass"}}));
    } else if (change == u"delete") {
        QCOMPARE(call("DELETE", "vaults/" + shared, Json::object(), &owner).status, 200);
    } else if (change == u"add entry") {
        std::string added;
        STEP(makeEntry(member, shared, added));
    } else if (change == u"change entry") {
        // The quotation marks inside the notes have to be escaped in JSON. They test that the kept
        // text and the newly built one escape them alike.
        QCOMPARE(
            call("PATCH", "vaults/" + shared + "/" + entry, Json{{"notes", "changed \"notes\""}}, &member)
                .status,
            200);
    } else if (change == u"delete entry") {
        QCOMPARE(call("DELETE", "vaults/" + shared + "/" + entry, Json::object(), &member).status, 200);
    } else if (change == u"share off") {
        QCOMPARE(call("PUT", "vaults/" + shared + "/share", Json{{"share", false}}, &owner).status, 200);
    } else if (change == u"share on") {
        std::string unused;
        STEP(shareOn(owner, third, unused));
    } else if (change == u"join") {
        STEP(joinAs(member, second, secondPassword));
    } else if (change == u"new share password") {
        QCOMPARE(call("GET", "vaults/" + second + "/share/new", Json::object(), &owner).status, 200);
    } else {
        // A row whose change has no branch here would otherwise do nothing and test nothing.
        QFAIL("unknown change");
    }

    for (const auto& [name, who] : users) {
        const auto after = listing(*m_service, *who);
        // The reference is asked after the change too. It is compared with what the first service
        // now answers, so a listing that was kept although it is out of date fails in the next
        // comparison.
        const auto made = listing(reference, *who);
        QVERIFY(after && made);
        // Converted to QByteArray so that the comparison is byte for byte and QCOMPARE can print
        // both sides.
        QCOMPARE(QByteArray::fromStdString(*after), QByteArray::fromStdString(*made));
        // Compares two truth values: whether the text differs from before, and whether the row
        // expects it to. A user who should have seen the change but did not fails here, and so
        // does one whose listing altered without cause.
        QVERIFY2((*after != before[name]) == changed.contains(name), qPrintable(name));
    }
}

// Name and icon are brought into their stored form, so "  Home \t" becomes "Home" and "VPN_KEY"
// becomes "vpn_key". The password is optional, but if it is given it must be text. The last two
// columns stay empty in the refused rows because the test returns before it reads them.
void TestVaultService::createVault_data() {
    QTest::addColumn<QString>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("icon");

    QTest::newRow("plain") << R"({"name":"Work","icon":"work_outline","password":""})" << 201 << ""
                           << "Work"
                           << "work_outline";
    QTest::newRow("name trimmed") << R"({"name":"  Home \t","icon":"lock_open","password":""})" << 201 << ""
                                  << "Home"
                                  << "lock_open";
    QTest::newRow("icon in capitals") << R"({"name":"Keys","icon":"VPN_KEY","password":""})" << 201 << ""
                                      << "Keys"
                                      << "vpn_key";
    QTest::newRow("password left out") << R"({"name":"Keys","icon":"vpn_key"})" << 201 << ""
                                       << "Keys"
                                       << "vpn_key";
    QTest::newRow("empty name") << R"({"name":"","icon":"vpn_key","password":""})" << 400 << "name"
                                << ""
                                << "";
    QTest::newRow("blank name") << R"({"name":"   ","icon":"vpn_key","password":""})" << 400 << "name"
                                << ""
                                << "";
    // A number is not turned into text: 7 is refused for the field "name" just like an empty name.
    QTest::newRow("name not text") << R"({"name":7,"icon":"vpn_key","password":""})" << 400 << "name"
                                   << ""
                                   << "";
    QTest::newRow("no icon") << R"({"name":"A","icon":"","password":""})" << 400 << "icon"
                             << ""
                             << "";
    QTest::newRow("unknown icon") << R"({"name":"A","icon":"rocket","password":""})" << 400 << "icon"
                                  << ""
                                  << "";
    QTest::newRow("password not text")
        << R"({"name":"A","icon":"vpn_key","password":true})" << 400 << "password"
        << ""
        << "";
}

void TestVaultService::createVault() {
    QFETCH(QString, body);
    QFETCH(int, status);
    QFETCH(QString, target);
    QFETCH(QString, name);
    QFETCH(QString, icon);
    Account ann;
    STEP(registerUser("ann@example.org", ann));
    const ApiReply reply = call("POST", "vaults/create", Json::parse(body.toStdString()), &ann);
    // Read for both outcomes: after a refusal the listing must be empty, after a success it must
    // hold exactly the new vault.
    const ApiReply list = call("GET", "vaults", Json::object(), &ann);
    if (status != 201) {
        STEP(expectRefusal(reply, status, target.toStdString()));
        QCOMPARE(list.body["vaults"].size(), std::size_t{0});
        return;
    }
    QCOMPARE(reply.status, 201);
    QCOMPARE(q(reply.body["name"].get<std::string>()), name);
    QCOMPARE(q(reply.body["icon"].get<std::string>()), icon);
    QCOMPARE(q(reply.body["passwordHash"].get<std::string>()), QString());
    QCOMPARE(reply.body["share"].get<bool>(), false);
    QCOMPARE(q(reply.body["entries"]), QStringLiteral("[]"));
    QCOMPARE(q(reply.body["ownerId"].get<std::string>()), q(ann.id));
    QCOMPARE(list.body["vaults"].size(), std::size_t{1});
    // The answer to the creation has the same shape and values as the entry in the listing, so a
    // client can add it to its list without asking again.
    QCOMPARE(q(list.body["vaults"][0]), q(reply.body));
}

void TestVaultService::createVaultPassword() {
    Account ann;
    STEP(registerUser("ann@example.org", ann));
    const ApiReply reply = call("POST", "vaults/create",
                                Json{{"name", "A"}, {"icon", "vpn_key"}, {"password", "open sesame"}}, &ann);
    QCOMPARE(reply.status, 201);
    const std::string hash = reply.body["passwordHash"].get<std::string>();
    // The prefix "$2b$" marks a bcrypt hash. Vault passwords are kept in another format than
    // account passwords, which registerAnswerAndSession() expects to begin with "$argon2id$"; the
    // two verify functions are not interchangeable.
    QVERIFY2(hash.rfind("$2b$", 0) == 0, hash.c_str());
    QVERIFY(verifyVaultPassword("open sesame", hash));
    // The trailing blank counts. Vault passwords are not trimmed, unlike vault names.
    QVERIFY(!verifyVaultPassword("open sesame ", hash));
    // bcrypt would read only up to a NUL byte, so such a password is refused rather than cut.
    const ApiReply nul =
        call("POST", "vaults/create",
             Json{{"name", "A"}, {"icon", "vpn_key"}, {"password", std::string("ab\0cd", 5)}}, &ann);
    // The length 5 has to be given when the test builds its string, because a std::string made
    // from the bare literal would end at the NUL and hold just "ab", which is a valid password.
    STEP(expectRefusal(nul, 400, "password"));
}

// Walks one vault through three updates, each building on the state the one before left: first a
// request that changes nothing, then a new name, icon and password at once, and last the removal
// of the password. The member is there to show which of the values are shared and which are their
// own.
void TestVaultService::patchVault() {
    Account owner;
    Account member;
    STEP(registerUser("owner@example.org", owner));
    STEP(registerUser("member@example.org", member));
    std::string vaultId;
    STEP(makeVault(owner, Json{{"name", "Old"}, {"icon", "lock_outline"}, {"password", "first"}}, vaultId));
    std::string sharePassword;
    STEP(shareOn(owner, vaultId, sharePassword));
    STEP(joinAs(member, vaultId, sharePassword, "mine", "school_outlined"));
    // Read from the listing before any update, so the first PATCH can prove that it left the hash
    // alone. Hashing the same password again would give another text because of the salt.
    const std::string firstHash =
        call("GET", "vaults", {}, &owner).body["vaults"][0]["passwordHash"].get<std::string>();
    m_live.clear();

    const std::string path = "vaults/" + vaultId;
    // Same name, empty icon and password: nothing changes, no event.
    ApiReply reply =
        call("PATCH", path, Json{{"name", "Old"}, {"icon", ""}, {"password", ""}, {"remove_password", false}},
             &owner);
    QCOMPARE(reply.status, 200);
    // Under "password" the answer carries the hash of the vault password and not its text, and the
    // hash is compared with the one from the listing below.
    QCOMPARE(q(keysOf(reply.body)), names({"name", "password", "icon"}));
    QCOMPARE(q(reply.body["name"].get<std::string>()), QStringLiteral("Old"));
    QCOMPARE(q(reply.body["password"].get<std::string>()), q(firstHash));
    QCOMPARE(q(reply.body["icon"].get<std::string>()), QStringLiteral("lock_outline"));
    QCOMPARE(m_live.events().size(), std::size_t{0});

    // A new name goes out as a "name" event from the owner's session.
    reply = call(
        "PATCH", path,
        Json{
            {"name", "  New  "}, {"icon", "star_border"}, {"password", "second"}, {"remove_password", false}},
        &owner);
    // The name was sent with blanks around it and is trimmed as on creation, both in the answer
    // and in the event.
    QCOMPARE(reply.status, 200);
    QCOMPARE(q(reply.body["name"].get<std::string>()), QStringLiteral("New"));
    QCOMPARE(q(reply.body["icon"].get<std::string>()), QStringLiteral("star_border"));
    const std::string secondHash = reply.body["password"].get<std::string>();
    QVERIFY(verifyVaultPassword("second", secondHash));
    const auto events = m_live.events();
    // Three values changed but a single event goes out. It carries the name alone: icon and
    // password are the owner's own settings and are not announced to the members.
    QCOMPARE(events.size(), std::size_t{1});
    QCOMPARE(q(events[0].vaultId), q(vaultId));
    QCOMPARE(q(events[0].event), QStringLiteral("name"));
    QCOMPARE(q(events[0].data), fromUtf8(R"({"value":"New"})"));
    // The event names the session that caused it by the hash of its token, so a receiver can
    // recognise its own changes without the token itself being spread.
    QCOMPARE(q(events[0].originTokenHash), q(sha256Hex(owner.token)));
    QCOMPARE(events[0].at, m_now.load());

    // remove_password wins over a password sent along; the answer's password is null then.
    reply =
        call("PATCH", path,
             Json{{"name", "New"}, {"icon", ""}, {"password", "third"}, {"remove_password", true}}, &owner);
    QCOMPARE(reply.status, 200);
    QVERIFY(reply.body["password"].is_null());
    // An empty icon means "leave it as it is", so the star from the second update is still there.
    QCOMPARE(q(reply.body["icon"].get<std::string>()), QStringLiteral("star_border"));
    const ApiReply list = call("GET", "vaults", {}, &owner);
    // What the answer gave as null is listed as an empty string. A client has to take both for "no
    // password".
    QCOMPARE(q(list.body["vaults"][0]["passwordHash"].get<std::string>()), QString());
    QCOMPARE(q(list.body["vaults"][0]["name"].get<std::string>()), QStringLiteral("New"));
    // The member keeps their own icon and access password; the join check now asks for none.
    const Json shared = call("GET", "vaults", {}, &member).body["vault_shares"][0];
    QCOMPARE(q(shared["icon"].get<std::string>()), QStringLiteral("school_outlined"));
    // The name belongs to the vault and follows the owner's change, while the icon and the
    // password hash come from the membership.
    QCOMPARE(q(shared["name"].get<std::string>()), QStringLiteral("New"));
    QVERIFY(verifyVaultPassword("mine", shared["passwordHash"].get<std::string>()));
}

// Every row has one faulty field and is valid otherwise. The last one shows that "remove_password"
// must be a boolean; the text "yes" is not read as true.
void TestVaultService::patchVaultRefusals_data() {
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("target");

    QTest::newRow("empty name") << R"({"name":"","icon":"","password":"","remove_password":false})"
                                << "name";
    QTest::newRow("blank name") << R"({"name":"  ","icon":"","password":"","remove_password":false})"
                                << "name";
    QTest::newRow("unknown icon") << R"({"name":"A","icon":"rocket","password":"","remove_password":false})"
                                  << "icon";
    QTest::newRow("remove_password text") << R"({"name":"A","icon":"","password":"","remove_password":"yes"})"
                                          << "remove_password";
}

void TestVaultService::patchVaultRefusals() {
    QFETCH(QString, body);
    QFETCH(QString, target);
    Account owner;
    STEP(registerUser("owner@example.org", owner));
    std::string vaultId;
    STEP(makeVault(owner, Json{{"name", "Kept"}, {"icon", "lock_outline"}, {"password", ""}}, vaultId));
    // The complete listing is kept as text, so a change to any listed field by the refused request
    // would show.
    const QString before = q(call("GET", "vaults", {}, &owner).body);
    STEP(expectRefusal(call("PATCH", "vaults/" + vaultId, Json::parse(body.toStdString()), &owner), 400,
                       target.toStdString()));
    QCOMPARE(q(call("GET", "vaults", {}, &owner).body), before);
    // Needs no clear() beforehand, because registering and creating a vault publish no events.
    QCOMPARE(m_live.events().size(), std::size_t{0});
}

void TestVaultService::deleteVault() {
    Account owner;
    Account member;
    STEP(registerUser("owner@example.org", owner));
    STEP(registerUser("member@example.org", member));
    std::string vaultId;
    std::string other;
    STEP(makeVault(owner, Json{{"name", "Gone"}, {"icon", "lock_outline"}, {"password", ""}}, vaultId));
    STEP(makeVault(owner, Json{{"name", "Stays"}, {"icon", "lock_outline"}, {"password", ""}}, other));
    std::string entryId;
    STEP(makeEntry(owner, vaultId, entryId));
    std::string sharePassword;
    STEP(shareOn(owner, vaultId, sharePassword));
    // The member joins so that the test can check the deletion for someone other than the owner,
    // too.
    STEP(joinAs(member, vaultId, sharePassword));

    const ApiReply reply = call("DELETE", "vaults/" + vaultId, {}, &owner);
    QCOMPARE(reply.status, 200);
    QCOMPARE(q(reply.body), QStringLiteral("{}"));
    // Deleting closes the live channels of exactly this vault; the second vault of the same owner
    // must not appear in the list.
    QCOMPARE(q(m_live.closed()), QStringList{q(vaultId)});
    const Json mine = call("GET", "vaults", {}, &owner).body;
    QCOMPARE(mine["vaults"].size(), std::size_t{1});
    QCOMPARE(q(mine["vaults"][0]["id"].get<std::string>()), q(other));
    QCOMPARE(call("GET", "vaults", {}, &member).body["vault_shares"].size(), std::size_t{0});
    // Read directly from the store, since through the service the entry would be out of reach
    // anyway once its vault is gone.
    QVERIFY(!m_store->findEntry(vaultId, entryId).has_value());
    QCOMPARE(call("DELETE", "vaults/" + vaultId, {}, &owner).status, 404);
    // The former member gets 404 and not 409. Their membership went with the vault and no longer
    // counts as having joined.
    QCOMPARE(call("GET", "vaults/" + vaultId + "/join", {}, &member).status, 404);
    QVERIFY(!m_service->syncState(vaultId).has_value());
    // eventsAfter() reports a deleted vault as a state of its own, so that the caller can tell it
    // from a vault without new events.
    QVERIFY(m_service->eventsAfter(vaultId, 0).state == StoredEvents::State::VaultGone);
}

// "stored" is the entry as it must be afterwards, without the id and time that the service adds.
// The marker %remove% empties "url" and "notes", and only if it is the whole value: "%remove% "
// with a blank at the end stays as text, as does the marker in the other three fields.
void TestVaultService::addEntry_data() {
    QTest::addColumn<QString>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("stored");

    QTest::newRow("all fields")
        << R"({"name":"Mail","username":"ann","password":"pw","url":"https://x","notes":"n"})" << 201 << ""
        << R"({"name":"Mail","username":"ann","password":"pw","url":"https://x","notes":"n"})";
    QTest::newRow("markers empty url and notes")
        << R"({"name":"Mail","username":"ann","password":"","url":"%remove%","notes":"%remove%"})" << 201
        << ""
        << R"({"name":"Mail","username":"ann","password":"","url":"","notes":""})";
    QTest::newRow("marker is text elsewhere")
        << R"({"name":"%remove%","username":"%remove%","password":"%remove%","url":"","notes":"%remove% "})"
        << 201 << ""
        << R"({"name":"%remove%","username":"%remove%","password":"%remove%","url":"","notes":"%remove% "})";
    // Entry fields are kept with their blanks, unlike vault names. A name made of blanks alone is
    // refused all the same, as the row "blank name" shows.
    QTest::newRow("kept as typed")
        << R"({"name":" Mail ","username":" ann","password":" pw ","url":"u","notes":"n"})" << 201 << ""
        << R"({"name":" Mail ","username":" ann","password":" pw ","url":"u","notes":"n"})";
    QTest::newRow("no name") << R"({"name":"","username":"ann","password":"","url":"","notes":""})" << 400
                             << "name"
                             << "";
    QTest::newRow("blank name") << R"({"name":"  ","username":"ann","password":"","url":"","notes":""})"
                                << 400 << "name"
                                << "";
    QTest::newRow("no username") << R"({"name":"Mail","password":"","url":"","notes":""})" << 400
                                 << "username"
                                 << "";
    QTest::newRow("notes not text") << R"({"name":"Mail","username":"a","password":"","url":"","notes":[1]})"
                                    << 400 << "notes"
                                    << "";
}

void TestVaultService::addEntry() {
    QFETCH(QString, body);
    QFETCH(int, status);
    QFETCH(QString, target);
    QFETCH(QString, stored);
    Account owner;
    STEP(registerUser("owner@example.org", owner));
    std::string vaultId;
    STEP(makeVault(owner, Json{{"name", "V"}, {"icon", "lock_outline"}, {"password", ""}}, vaultId));
    // An odd step away from startTime, so that the creation time of the entry cannot be confused
    // with that of the vault.
    m_now += 777;
    const ApiReply reply =
        call("POST", "vaults/" + vaultId + "/add", Json::parse(body.toStdString()), &owner);
    if (status != 201) {
        STEP(expectRefusal(reply, status, target.toStdString()));
        QCOMPARE(m_live.events().size(), std::size_t{0});
        // Reads the store directly to make sure that the refused entry was not written.
        QCOMPARE(m_store->listEntries(vaultId).size(), std::size_t{0});
        return;
    }
    QCOMPARE(reply.status, 201);
    QCOMPARE(q(keysOf(reply.body)),
             names({"id", "name", "username", "password", "url", "notes", "createdAt"}));
    Json expected = Json::parse(stored.toStdString());
    Json shown = reply.body;
    QCOMPARE(shown["createdAt"].get<std::int64_t>(), startTime + 777);
    const std::string id = shown["id"].get<std::string>();
    // The id is random and the time was checked above. Both are taken out so that the rest can be
    // compared with the row as a whole.
    shown.erase("id");
    shown.erase("createdAt");
    QCOMPARE(q(shown), q(expected));
    // The event carries the same entry, stored values included.
    const auto events = m_live.events();
    QCOMPARE(events.size(), std::size_t{1});
    QCOMPARE(q(events[0].event), QStringLiteral("entry-add"));
    // Equal to the answer including id and createdAt, so a receiver can show the new entry without
    // asking for it.
    QCOMPARE(q(events[0].data), q(reply.body));
    QCOMPARE(q(events[0].originTokenHash), q(sha256Hex(owner.token)));
    const auto entry = m_store->findEntry(vaultId, id);
    QVERIFY(entry.has_value());
    // Checks the stored row itself. An entry that kept the marker and had it replaced only in the
    // answer would pass the comparisons above and fail here.
    QCOMPARE(q(entry->url), q(expected["url"].get<std::string>()));
    QCOMPARE(q(entry->notes), q(expected["notes"].get<std::string>()));
}

// An empty or missing text keeps the stored value, so emptying a field needs the marker %remove%,
// which works for "url" and "notes". In "name" and "password" the marker is stored as ordinary
// text.
void TestVaultService::patchEntry_data() {
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("expected");

    // Stored before each row: Mail / ann / s3cret / https://mail.example / "" (see makeEntry()).
    QTest::newRow("all empty keeps all")
        << R"({"name":"","username":"","password":"","url":"","notes":""})"
        << R"({"name":"Mail","username":"ann","password":"s3cret","url":"https://mail.example","notes":""})";
    QTest::newRow("fields missing keep too")
        << R"({})"
        << R"({"name":"Mail","username":"ann","password":"s3cret","url":"https://mail.example","notes":""})";
    QTest::newRow("new texts")
        << R"({"name":"Post","username":"bob","password":"new","url":"u2","notes":"hi"})"
        << R"({"name":"Post","username":"bob","password":"new","url":"u2","notes":"hi"})";
    QTest::newRow("url removed")
        << R"({"name":"","username":"","password":"","url":"%remove%","notes":""})"
        << R"({"name":"Mail","username":"ann","password":"s3cret","url":"","notes":""})";
    QTest::newRow("marker literal in name and password")
        << R"({"name":"%remove%","username":"","password":"%remove%","url":"","notes":"%remove%"})"
        << R"({"name":"%remove%","username":"ann","password":"%remove%","url":"https://mail.example","notes":""})";
    // A blank is not the empty string: it does not mean "keep" but is stored as typed.
    QTest::newRow("blanks are a change")
        << R"({"name":" ","username":"","password":"","url":"","notes":" "})"
        << R"({"name":" ","username":"ann","password":"s3cret","url":"https://mail.example","notes":" "})";
}

void TestVaultService::patchEntry() {
    QFETCH(QString, body);
    QFETCH(QString, expected);
    Account owner;
    STEP(registerUser("owner@example.org", owner));
    std::string vaultId;
    std::string entryId;
    STEP(makeVault(owner, Json{{"name", "V"}, {"icon", "lock_outline"}, {"password", ""}}, vaultId));
    STEP(makeEntry(owner, vaultId, entryId));
    m_live.clear();

    const ApiReply reply =
        call("PATCH", "vaults/" + vaultId + "/" + entryId, Json::parse(body.toStdString()), &owner);
    QCOMPARE(reply.status, 200);
    // The answer holds the five texts after the update, without id and createdAt. Fields that were
    // not sent are filled with their stored values.
    QCOMPARE(q(reply.body), q(Json::parse(expected.toStdString())));
    const Json listed = call("GET", "vaults", {}, &owner).body["vaults"][0]["entries"][0];
    // Works on a copy without the two fields that the answer lacks, so that the rest can be
    // compared directly.
    Json listedTexts = listed;
    listedTexts.erase("id");
    listedTexts.erase("createdAt");
    QCOMPARE(q(listedTexts), q(reply.body));

    const auto events = m_live.events();
    // Whether an event is due follows from the result and not from the request. In the rows "all
    // empty keeps all" and "fields missing keep too" the answer equals the entry that makeEntry()
    // stored, so no event may go out; the other rows expect one.
    const bool changed =
        q(reply.body) !=
        fromUtf8(
            R"({"name":"Mail","username":"ann","password":"s3cret","url":"https://mail.example","notes":""})");
    QCOMPARE(events.size(), changed ? std::size_t{1} : std::size_t{0});
    if (changed) {
        QCOMPARE(q(events[0].event), QStringLiteral("entry-update"));
        // The expected event is the answer with the entry's id added, as a receiver must know
        // which entry to update. It has no createdAt, because an update does not touch it.
        Json data = Json{{"id", entryId}};
        data.update(reply.body);
        QCOMPARE(q(events[0].data), q(data));
        QCOMPARE(q(keysOf(events[0].data)), names({"id", "name", "username", "password", "url", "notes"}));
    }
}

void TestVaultService::patchEntryUnchangedPublishesNothing() {
    Account owner;
    STEP(registerUser("owner@example.org", owner));
    std::string vaultId;
    std::string entryId;
    STEP(makeVault(owner, Json{{"name", "V"}, {"icon", "lock_outline"}, {"password", ""}}, vaultId));
    STEP(makeEntry(owner, vaultId, entryId));
    m_live.clear();
    // Sending the present values is no change either.
    const ApiReply reply = call("PATCH", "vaults/" + vaultId + "/" + entryId,
                                Json{{"name", "Mail"},
                                     {"username", "ann"},
                                     {"password", "s3cret"},
                                     {"url", ""},
                                     {"notes", "%remove%"}},
                                &owner);
    // Name, username and password repeat the stored values, the empty "url" keeps the old one, and
    // the marker empties notes that were empty already. The result equals what is stored, so no
    // event is due.
    QCOMPARE(reply.status, 200);
    QCOMPARE(m_live.events().size(), std::size_t{0});
    STEP(expectRefusal(call("PATCH", "vaults/" + vaultId + "/" + entryId, Json{{"username", 3}}, &owner), 400,
                       "username"));
    // A correct body sent to an entry id that does not exist. The refusal names no target, since
    // no input field is at fault.
    STEP(expectRefusal(call("PATCH", "vaults/" + vaultId + "/" + newUuid(), Json{{"name", "x"}}, &owner), 404,
                       {}));
}

// A member, not the owner, deletes the entry, which shows that members may do so and that the
// event carries the member's session as its origin.
void TestVaultService::deleteEntry() {
    Account owner;
    Account member;
    STEP(registerUser("owner@example.org", owner));
    STEP(registerUser("member@example.org", member));
    std::string vaultId;
    std::string first;
    std::string second;
    STEP(makeVault(owner, Json{{"name", "V"}, {"icon", "lock_outline"}, {"password", ""}}, vaultId));
    STEP(makeEntry(owner, vaultId, first));
    STEP(makeEntry(owner, vaultId, second));
    std::string sharePassword;
    STEP(shareOn(owner, vaultId, sharePassword));
    STEP(joinAs(member, vaultId, sharePassword));
    m_live.clear();

    const ApiReply reply = call("DELETE", "vaults/" + vaultId + "/" + first, {}, &member);
    QCOMPARE(reply.status, 200);
    QCOMPARE(q(reply.body), QStringLiteral("{}"));
    const auto events = m_live.events();
    QCOMPARE(events.size(), std::size_t{1});
    QCOMPARE(q(events[0].event), QStringLiteral("entry-delete"));
    // The id is all a receiver needs to drop the entry, so the deleted texts are not sent around
    // again.
    QCOMPARE(q(events[0].data), q(Json{{"id", first}}));
    QCOMPARE(q(events[0].originTokenHash), q(sha256Hex(member.token)));
    const auto left = m_store->listEntries(vaultId);
    QCOMPARE(left.size(), std::size_t{1});
    QCOMPARE(q(left[0].id), q(second));
    STEP(expectRefusal(call("DELETE", "vaults/" + vaultId + "/" + first, {}, &owner), 404, {}));
    // Still the one event from the first deletion: repeating it is answered 404 and must not be
    // announced a second time.
    QCOMPARE(m_live.events().size(), std::size_t{1});
}

// An entry id is only good together with its own vault, even for someone who may reach both.
void TestVaultService::entryOfAnotherVault() {
    Account owner;
    STEP(registerUser("owner@example.org", owner));
    std::string a;
    std::string b;
    std::string entryId;
    STEP(makeVault(owner, Json{{"name", "A"}, {"icon", "lock_outline"}, {"password", ""}}, a));
    STEP(makeVault(owner, Json{{"name", "B"}, {"icon", "lock_outline"}, {"password", ""}}, b));
    STEP(makeEntry(owner, a, entryId));
    // The owner may reach both vaults, so the right to do it is not what fails here. The entry has
    // to be looked up by vault and entry id together; by entry id alone, this request would change
    // an entry in vault "a" through the path of "b".
    QCOMPARE(call("PATCH", "vaults/" + b + "/" + entryId, Json{{"name", "x"}}, &owner).status, 404);
    QCOMPARE(call("DELETE", "vaults/" + b + "/" + entryId, {}, &owner).status, 404);
    // After both refusals the entry is still in its own vault under its old name.
    QCOMPARE(m_store->listEntries(a).size(), std::size_t{1});
    QCOMPARE(q(m_store->listEntries(a)[0].name), QStringLiteral("Mail"));
}

// Walks the share state of one vault through switching on, renewing, dropping the password, and
// switching off and on. The variables first, second and third keep the passwords met on the way,
// because each step is judged by whether the password stayed or changed.
void TestVaultService::sharingState() {
    Account owner;
    STEP(registerUser("owner@example.org", owner));
    std::string vaultId;
    STEP(makeVault(owner, Json{{"name", "V"}, {"icon", "lock_outline"}, {"password", ""}}, vaultId));
    const std::string path = "vaults/" + vaultId + "/share";

    ApiReply reply = call("GET", path, {}, &owner);
    QCOMPARE(reply.status, 200);
    QCOMPARE(q(reply.body), fromUtf8(R"({"share":false})"));
    // A new share password can be made only while sharing is on. The refusal names no target, as
    // the request has no input that could be corrected.
    STEP(expectRefusal(call("GET", path + "/new", {}, &owner), 400, {}));
    STEP(expectRefusal(call("PUT", path, Json{{"share", "yes"}}, &owner), 400, "share"));
    // A missing "share" is refused and not read as false, so an empty body cannot switch sharing
    // off.
    STEP(expectRefusal(call("PUT", path, Json::object(), &owner), 400, "share"));

    reply = call("PUT", path, Json{{"share", true}}, &owner);
    QCOMPARE(reply.status, 200);
    QCOMPARE(q(keysOf(reply.body)), names({"share", "code"}));
    QCOMPARE(reply.body["share"].get<bool>(), true);
    QCOMPARE(q(keysOf(reply.body["code"])), names({"value", "expire"}));
    const std::string first = reply.body["code"]["value"].get<std::string>();
    QVERIFY(first.size() >= 10);
    // Each character must come from the agreed alphabet.
    for (const char c : first) {
        QVERIFY2(sharePasswordAlphabet.find(c) != std::string_view::npos, first.c_str());
    }
    // Ten minutes from the moment the password was made, given as a point in time and not as a
    // duration.
    QCOMPARE(reply.body["code"]["expire"].get<std::int64_t>(), startTime + 10 * minuteMs);
    QCOMPARE(q(call("GET", path, {}, &owner).body), q(reply.body));
    QVERIFY(call("GET", "vaults", {}, &owner).body["vaults"][0]["share"].get<bool>());

    // Switching on again keeps a password that is still valid.
    m_now += minuteMs;
    QCOMPARE(q(call("PUT", path, Json{{"share", true}}, &owner).body), q(reply.body));

    reply = call("GET", path + "/new", {}, &owner);
    QCOMPARE(reply.status, 200);
    const std::string second = reply.body["code"]["value"].get<std::string>();
    QVERIFY(second != first);
    // The new password was made one minute after startTime and has its own ten minutes, hence 11.
    // It does not inherit the end of the one it replaces.
    QCOMPARE(reply.body["code"]["expire"].get<std::int64_t>(), startTime + 11 * minuteMs);

    // DELETE drops the password and leaves sharing on.
    reply = call("DELETE", path, {}, &owner);
    QCOMPARE(reply.status, 200);
    QCOMPARE(q(reply.body), fromUtf8(R"({"share":true})"));
    QCOMPARE(q(call("GET", path, {}, &owner).body), fromUtf8(R"({"share":true})"));

    reply = call("PUT", path, Json{{"share", true}}, &owner);
    const std::string third = reply.body["code"]["value"].get<std::string>();
    // The password was dropped by the DELETE above, so switching on, although sharing was on all
    // along, has to make a new one. Together with the earlier repeat this gives the rule: PUT
    // keeps a valid password and makes one if there is none.
    QVERIFY(third != second);

    // Switching off drops the password too; switching on again makes a new one.
    reply = call("PUT", path, Json{{"share", false}}, &owner);
    QCOMPARE(q(reply.body), fromUtf8(R"({"share":false})"));
    // Looks into the store, because the answer {"share":false} would read the same if the old
    // password were still kept there.
    QVERIFY(!m_store->findSharePassword(vaultId).has_value());
    QVERIFY(!call("GET", "vaults", {}, &owner).body["vaults"][0]["share"].get<bool>());
    reply = call("PUT", path, Json{{"share", true}}, &owner);
    QVERIFY(reply.body["code"]["value"].get<std::string>() != third);
}

// At 10 minutes less 1 ms the password is still shown; at exactly 10 minutes it is gone while
// sharing stays on. The limit is thus not included, unlike that of a session, which still holds at
// exactly two hours.
void TestVaultService::sharePasswordExpiry() {
    Account owner;
    STEP(registerUser("owner@example.org", owner));
    std::string vaultId;
    STEP(makeVault(owner, Json{{"name", "V"}, {"icon", "lock_outline"}, {"password", ""}}, vaultId));
    std::string sharePassword;
    STEP(shareOn(owner, vaultId, sharePassword));
    const std::string path = "vaults/" + vaultId + "/share";
    m_now += 10 * minuteMs - 1;
    QVERIFY(call("GET", path, {}, &owner).body.contains("code"));
    m_now += 1;
    QCOMPARE(q(call("GET", path, {}, &owner).body), fromUtf8(R"({"share":true})"));
    const ApiReply renewed = call("PUT", path, Json{{"share", true}}, &owner);
    QVERIFY(renewed.body["code"]["value"].get<std::string>() != sharePassword);
    // The renewed password gets a full ten minutes from the present clock.
    QCOMPARE(renewed.body["code"]["expire"].get<std::int64_t>(), m_now.load() + 10 * minuteMs);
}

// The check tells a joiner beforehand whether they must choose a password of their own, which is
// the case when the owner has set one, and which icon the vault has. It is answered for someone
// who is not yet a member.
void TestVaultService::joinCheck() {
    Account owner;
    Account joiner;
    STEP(registerUser("owner@example.org", owner));
    STEP(registerUser("joiner@example.org", joiner));
    std::string open;
    std::string locked;
    STEP(makeVault(owner, Json{{"name", "Open"}, {"icon", "wifi_lock"}, {"password", ""}}, open));
    STEP(makeVault(owner, Json{{"name", "Locked"}, {"icon", "vpn_key"}, {"password", "pw"}}, locked));
    // Takes both share passwords, which this test does not need: the check is a GET without one.
    std::string unused;
    STEP(shareOn(owner, open, unused));
    STEP(shareOn(owner, locked, unused));

    ApiReply reply = call("GET", "vaults/" + open + "/join", {}, &joiner);
    QCOMPARE(reply.status, 200);
    QCOMPARE(q(reply.body), fromUtf8(R"({"own_password_required":false,"icon":"wifi_lock"})"));
    reply = call("GET", "vaults/" + locked + "/join", {}, &joiner);
    QCOMPARE(q(reply.body), fromUtf8(R"({"own_password_required":true,"icon":"vpn_key"})"));
    // The check needs no live share password: only sharing itself.
    QCOMPARE(call("DELETE", "vaults/" + open + "/share", {}, &owner).status, 200);
    QCOMPARE(call("GET", "vaults/" + open + "/join", {}, &joiner).status, 200);
}

void TestVaultService::joinCodeRefusals() {
    Account owner;
    Account joiner;
    STEP(registerUser("owner@example.org", owner));
    STEP(registerUser("joiner@example.org", joiner));
    std::string shared;
    std::string unshared;
    STEP(makeVault(owner, Json{{"name", "S"}, {"icon", "wifi_lock"}, {"password", ""}}, shared));
    STEP(makeVault(owner, Json{{"name", "U"}, {"icon", "wifi_lock"}, {"password", ""}}, unshared));
    std::string sharePassword;
    STEP(shareOn(owner, shared, sharePassword));
    // Sent with GET as well as POST, so that the loop can treat both alike. The share password in
    // it is valid for the vault "shared", which leaves the code in the path as the reason for each
    // refusal.
    const Json joinBody{{"singleuse_password", sharePassword}, {"vault_password_hash", ""}, {"icon", ""}};

    for (const char* method : {"GET", "POST"}) {
        const ApiReply unknown = call(method, "vaults/" + newUuid() + "/join", joinBody, &joiner);
        STEP(expectRefusal(unknown, 404, "joinCode"));
        // A typed code arrives as one decoded segment, slashes and all.
        ApiRequest typed;
        // The request is put together by hand because call() takes the path as one text in which a
        // slash separates segments. The code " a/b?c " would come apart there and be answered as
        // an unknown path.
        typed.method = method;
        typed.segments = {"vaults", " a/b?c ", "join"};
        typed.bearerToken = joiner.token;
        typed.deviceHash = joiner.device;
        typed.body = joinBody;
        const ApiReply typedCode = m_service->handle(typed);
        QCOMPARE(q(typedCode.body), q(unknown.body));
        const ApiReply notShared = call(method, "vaults/" + unshared + "/join", joinBody, &joiner);
        QCOMPARE(notShared.status, unknown.status);
        // An unknown id, a code that is no id and a vault that is not shared get the same body.
        // Someone trying codes cannot learn from the answer that an unshared vault exists.
        QCOMPARE(q(notShared.body), q(unknown.body));
        // The owner cannot join their own vault. This is 400 and not 404, since to them the vault
        // is no secret.
        STEP(expectRefusal(call(method, "vaults/" + shared + "/join", joinBody, &owner), 400, "joinCode"));
    }
    STEP(joinAs(joiner, shared, sharePassword));
    std::string next;
    // The join used up the first share password, so a new one is needed. With it, the second
    // attempt is refused for the membership alone and not for a dead password.
    STEP(shareOn(owner, shared, next));
    for (const char* method : {"GET", "POST"}) {
        STEP(expectRefusal(call(method, "vaults/" + shared + "/join",
                                Json{{"singleuse_password", next}, {"vault_password_hash", ""}, {"icon", ""}},
                                &joiner),
                           409, "joinCode"));
    }
    // The refused second join left the new share password unused.
    QCOMPARE(q(m_store->findSharePassword(shared)->value), q(next));
    QCOMPARE(call("GET", "vaults", {}, &joiner).body["vault_shares"].size(), std::size_t{1});
}

// Eight ways in which a share password is not the one valid now. "replaced", "deleted" and
// "toggled" use the password as it was first given out, after the owner has made it void.
void TestVaultService::joinSharePasswordRefusals_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("wrong") << "wrong";
    QTest::newRow("empty") << "empty";
    QTest::newRow("other case") << "case";
    QTest::newRow("expired") << "expired";
    QTest::newRow("reused") << "reused";
    QTest::newRow("replaced") << "replaced";
    QTest::newRow("deleted") << "deleted";
    QTest::newRow("sharing off and on") << "toggled";
}

void TestVaultService::joinSharePasswordRefusals() {
    QFETCH(QString, kind);
    Account owner;
    Account first;
    Account joiner;
    STEP(registerUser("owner@example.org", owner));
    STEP(registerUser("first@example.org", first));
    STEP(registerUser("joiner@example.org", joiner));
    std::string vaultId;
    STEP(makeVault(owner, Json{{"name", "S"}, {"icon", "wifi_lock"}, {"password", ""}}, vaultId));
    std::string sharePassword;
    STEP(shareOn(owner, vaultId, sharePassword));
    const std::string share = "vaults/" + vaultId + "/share";

    std::string typed = sharePassword;
    if (kind == u"wrong"_s) {
        // Leaves out the first character and adds one at the end, so that the length stays right
        // and only the content is wrong.
        typed = sharePassword.substr(1) + "x";
    } else if (kind == u"empty"_s) {
        typed.clear();
    } else if (kind == u"case"_s) {
        typed = QString::fromStdString(sharePassword).toLower().toStdString();
        // If the password has no capitals, lowering it changes nothing, so it is raised instead.
        // The case would otherwise send the valid password and the join would succeed.
        if (typed == sharePassword) {
            typed = QString::fromStdString(sharePassword).toUpper().toStdString();
        }
    } else if (kind == u"expired"_s) {
        m_now += 10 * minuteMs + 1;
    } else if (kind == u"reused"_s) {
        // Another account uses the password first. The joiner is not a member afterwards, so the
        // refusal comes from the spent password and not from a 409.
        STEP(joinAs(first, vaultId, sharePassword));
    } else if (kind == u"replaced"_s) {
        QCOMPARE(call("GET", share + "/new", {}, &owner).status, 200);
    } else if (kind == u"deleted"_s) {
        QCOMPARE(call("DELETE", share, {}, &owner).status, 200);
    } else if (kind == u"toggled"_s) {
        // Switching off discards the password and switching on makes a new one, while "typed"
        // still holds the old. Sharing is on again at the end, so the refusal concerns the
        // password and not the code in the path.
        QCOMPARE(call("PUT", share, Json{{"share", false}}, &owner).status, 200);
        QCOMPARE(call("PUT", share, Json{{"share", true}}, &owner).status, 200);
    }
    const ApiReply reply =
        call("POST", "vaults/" + vaultId + "/join",
             Json{{"singleuse_password", typed}, {"vault_password_hash", ""}, {"icon", ""}}, &joiner);
    // All eight cases get the same status and target, so the answer does not tell an expired
    // password from a wrong one by these.
    STEP(expectRefusal(reply, 400, "singleuse_password"));
    QCOMPARE(call("GET", "vaults", {}, &joiner).body["vault_shares"].size(), std::size_t{0});
    QVERIFY(!m_store->findMembership(vaultId, joiner.id).has_value());
}

void TestVaultService::joinOwnPassword() {
    Account owner;
    Account joiner;
    STEP(registerUser("owner@example.org", owner));
    STEP(registerUser("joiner@example.org", joiner));
    std::string vaultId;
    STEP(makeVault(owner, Json{{"name", "L"}, {"icon", "vpn_key"}, {"password", "owner pw"}}, vaultId));
    std::string sharePassword;
    STEP(shareOn(owner, vaultId, sharePassword));
    const std::string path = "vaults/" + vaultId + "/join";

    // The vault has a password from its owner, so a joiner must bring one of their own. The
    // refusal names "own_password", although the field in the request is called
    // "vault_password_hash".
    STEP(expectRefusal(
        call("POST", path,
             Json{{"singleuse_password", sharePassword}, {"vault_password_hash", ""}, {"icon", ""}}, &joiner),
        400, "own_password"));
    // A wrong share password is named first, even with the own password missing.
    STEP(expectRefusal(
        call("POST", path, Json{{"singleuse_password", "nope"}, {"vault_password_hash", ""}}, &joiner), 400,
        "singleuse_password"));
    STEP(expectRefusal(
        call("POST", path,
             Json{{"singleuse_password", sharePassword}, {"vault_password_hash", 12}, {"icon", ""}}, &joiner),
        400, "own_password"));
    // The refusals did not use up the share password.
    STEP(joinAs(joiner, vaultId, sharePassword, "joiner pw"));
    const auto membership = m_store->findMembership(vaultId, joiner.id);
    QVERIFY(membership.has_value());
    // The joiner's password is stored as a bcrypt hash with the membership and checked against the
    // plain text on the next line, like the owner's on the vault.
    QVERIFY(membership->passwordHash.rfind("$2b$", 0) == 0);
    QVERIFY(verifyVaultPassword("joiner pw", membership->passwordHash));
    // After the join there may be no share password or a new one; both satisfy this check. What
    // may not remain is the one just used. The order of the two tests matters, as the value can be
    // read only if there is one.
    QVERIFY(!m_store->findSharePassword(vaultId).has_value() ||
            m_store->findSharePassword(vaultId)->value != sharePassword);
}

void TestVaultService::joinIcon() {
    Account owner;
    Account a;
    Account b;
    STEP(registerUser("owner@example.org", owner));
    STEP(registerUser("a@example.org", a));
    STEP(registerUser("b@example.org", b));
    std::string vaultId;
    STEP(makeVault(owner, Json{{"name", "V"}, {"icon", "wifi_lock"}, {"password", ""}}, vaultId));
    std::string sharePassword;
    STEP(shareOn(owner, vaultId, sharePassword));
    STEP(expectRefusal(
        call("POST", "vaults/" + vaultId + "/join",
             Json{{"singleuse_password", sharePassword}, {"vault_password_hash", ""}, {"icon", "rocket"}},
             &a),
        400, "icon"));
    // Uses the same share password as the request refused above for its icon, which shows that the
    // refusal did not spend it. The empty icon takes over the vault's own, checked below as
    // "wifi_lock".
    STEP(joinAs(a, vaultId, sharePassword, "", ""));
    STEP(shareOn(owner, vaultId, sharePassword));
    // A joiner's icon is lowered like the one given on creation. It needed the fresh share
    // password from the line before, because the first member used up the other.
    STEP(joinAs(b, vaultId, sharePassword, "", "SHOPPING_CART_OUTLINED"));
    QCOMPARE(q(call("GET", "vaults", {}, &a).body["vault_shares"][0]["icon"].get<std::string>()),
             QStringLiteral("wifi_lock"));
    QCOMPARE(q(call("GET", "vaults", {}, &b).body["vault_shares"][0]["icon"].get<std::string>()),
             QStringLiteral("shopping_cart_outlined"));
    // The icon chosen by a member belongs to the membership and leaves the owner's as it was.
    QCOMPARE(q(call("GET", "vaults", {}, &owner).body["vaults"][0]["icon"].get<std::string>()),
             QStringLiteral("wifi_lock"));
    // A member without an access password of the vault's owner has none of their own either.
    QCOMPARE(q(m_store->findMembership(vaultId, a.id)->passwordHash), QString());
}

void TestVaultService::memberChangesReachOthersWithTheirOrigin() {
    Account owner;
    Account member;
    STEP(registerUser("owner@example.org", owner));
    STEP(registerUser("member@example.org", member));
    std::string vaultId;
    STEP(makeVault(owner, Json{{"name", "V"}, {"icon", "wifi_lock"}, {"password", ""}}, vaultId));
    std::string sharePassword;
    STEP(shareOn(owner, vaultId, sharePassword));
    STEP(joinAs(member, vaultId, sharePassword));
    // A second sign-in of the member is a session of its own.
    const ApiReply second = login(member.email, accountPassword);
    // The same user on the same device, but with the token of the second sign-in. Nothing else
    // differs, so whatever distinguishes the two events below must come from the session.
    const Account memberElsewhere{member.email, member.id, second.body["token"].get<std::string>(),
                                  member.device};
    m_live.clear();

    std::string entryId;
    STEP(makeEntry(member, vaultId, entryId));
    QCOMPARE(
        call("PATCH", "vaults/" + vaultId + "/" + entryId, Json{{"notes", "x"}}, &memberElsewhere).status,
        200);
    const auto events = m_live.events();
    QCOMPARE(events.size(), std::size_t{2});
    QCOMPARE(q(events[0].originTokenHash), q(sha256Hex(member.token)));
    // The origin is the session and not the user. The member's other client therefore sees a
    // foreign origin and can take over the change, while the sending one can recognise its own.
    QCOMPARE(q(events[1].originTokenHash), q(sha256Hex(memberElsewhere.token)));
    QCOMPARE(q(events[1].vaultId), q(vaultId));
}

// Of several joins racing with one share password exactly one gets in.
void TestVaultService::parallelJoinsWithOneSharePassword() {
    Account owner;
    STEP(registerUser("owner@example.org", owner));
    std::string vaultId;
    STEP(makeVault(owner, Json{{"name", "V"}, {"icon", "wifi_lock"}, {"password", ""}}, vaultId));
    std::string sharePassword;
    STEP(shareOn(owner, vaultId, sharePassword));
    // The vector gets its full size before the threads start and does not grow later, so the
    // references and pointers to its elements stay valid.
    std::vector<Account> joiners(8);
    for (std::size_t i = 0; i < joiners.size(); ++i) {
        STEP(registerUser("joiner" + std::to_string(i) + "@example.org", joiners[i]));
    }
    // All eight threads use the same password and the same vault but an account each. Checking the
    // password and marking it as used must be one indivisible step in the store; done apart, two
    // joins could both pass the check.
    const auto statuses = inParallel(static_cast<int>(joiners.size()), [&](int i) {
        return call("POST", "vaults/" + vaultId + "/join",
                    Json{{"singleuse_password", sharePassword}, {"vault_password_hash", ""}, {"icon", ""}},
                    &joiners[static_cast<std::size_t>(i)]);
    });
    QCOMPARE(countOf(statuses, 201), 1L);
    // The seven losers are refused with 400 as for a spent password. A 500 from a clash in the
    // store would not be counted here and would fail the test.
    QCOMPARE(countOf(statuses, 400), static_cast<long>(joiners.size()) - 1);
    // Counts the memberships in the store, in case a join was written although its caller got a
    // refusal.
    int members = 0;
    for (const auto& joiner : joiners) {
        members += m_store->findMembership(vaultId, joiner.id) ? 1 : 0;
    }
    QCOMPARE(members, 1);
}

// Six registrations race for one address, each with a password of its own. One wins with 201 and
// five get 409, the same answer as for a later duplicate. A look for the address followed by a
// separate insert would not be enough for that, as several threads could find it free.
void TestVaultService::parallelRegistrationsOfOneAddress() {
    const auto statuses = inParallel(6, [this](int i) {
        const std::string password = "password number " + std::to_string(i);
        return call(
            "POST", "auth/register",
            Json{{"email", "race@example.org"}, {"password", password}, {"passwordRepeat", password}});
    });
    QCOMPARE(countOf(statuses, 201), 1L);
    QCOMPARE(countOf(statuses, 409), 5L);
}

// Changes racing on one vault reach the live channel in the order they were stored, and the
// last update announced is the one that stuck.
void TestVaultService::parallelChangesAreAnnouncedInStoredOrder() {
    Account owner;
    STEP(registerUser("owner@example.org", owner));
    std::string vaultId;
    STEP(makeVault(owner, Json{{"name", "V"}, {"icon", "wifi_lock"}, {"password", ""}}, vaultId));
    std::string entryId;
    STEP(makeEntry(owner, vaultId, entryId));
    m_live.clear();

    // Even numbers add an entry and odd ones change the notes of the same existing entry, which
    // makes eight of each. The notes carry the number of the thread, so no two updates are equal
    // and each of them is a real change that has to be announced.
    const auto statuses = inParallel(16, [&](int i) {
        if (i % 2 == 0) {
            return call("POST", "vaults/" + vaultId + "/add",
                        Json{{"name", "n" + std::to_string(i)},
                             {"username", "u"},
                             {"password", ""},
                             {"url", "%remove%"},
                             {"notes", "%remove%"}},
                        &owner);
        }
        return call("PATCH", "vaults/" + vaultId + "/" + entryId,
                    Json{{"name", ""},
                         {"username", ""},
                         {"password", ""},
                         {"url", ""},
                         {"notes", "note " + std::to_string(i)}},
                    &owner);
    });
    QCOMPARE(countOf(statuses, 201), 8L);
    QCOMPARE(countOf(statuses, 200), 8L);

    std::vector<std::string> announcedAdds;
    std::string lastAnnouncedNotes;
    // Sorts the published events into the two kinds. Additions are collected in order, while for
    // updates each one overwrites the last, so the notes of the final announcement remain.
    for (const auto& event : m_live.events()) {
        if (event.event == "entry-add") {
            announcedAdds.push_back(event.data["id"].get<std::string>());
        } else if (event.event == "entry-update") {
            lastAnnouncedNotes = event.data["notes"].get<std::string>();
        }
    }
    std::vector<std::string> storedAdds;
    for (const auto& entry : m_store->listEntries(vaultId)) {
        // The entry made during the preparation is left out, because its event was discarded by
        // clear().
        if (entry.id != entryId) {
            storedAdds.push_back(entry.id);
        }
    }
    // The list of additions must match in order and not just in content. The test does not move
    // the clock during the race, so the creation times cannot explain the order; it has to be that
    // of the storing itself.
    QCOMPARE(q(announcedAdds), q(storedAdds));
    const auto stored = m_store->findEntry(vaultId, entryId);
    QVERIFY(stored.has_value());
    // If an update were published after a later one had been stored, the channel would end on
    // notes that are no longer in the store, and clients would show them until the next sync.
    QCOMPARE(q(lastAnnouncedNotes), q(stored->notes));
}

// Owner and member may open a channel. The other four callers get none, and the result is an empty
// optional without a reason.
void TestVaultService::channelAuthorization_data() {
    QTest::addColumn<Caller>("caller");
    QTest::addColumn<bool>("granted");
    QTest::newRow("owner") << Caller::Owner << true;
    QTest::newRow("member") << Caller::Member << true;
    QTest::newRow("stranger") << Caller::Stranger << false;
    QTest::newRow("no token") << Caller::NoToken << false;
    QTest::newRow("expired") << Caller::Expired << false;
    QTest::newRow("other device") << Caller::OtherDevice << false;
}

void TestVaultService::channelAuthorization() {
    QFETCH(Caller, caller);
    QFETCH(bool, granted);
    Account owner;
    Account member;
    Account stranger;
    STEP(registerUser("owner@example.org", owner));
    STEP(registerUser("member@example.org", member));
    STEP(registerUser("stranger@example.org", stranger));
    std::string vaultId;
    STEP(makeVault(owner, Json{{"name", "V"}, {"icon", "wifi_lock"}, {"password", ""}}, vaultId));
    std::string sharePassword;
    STEP(shareOn(owner, vaultId, sharePassword));
    STEP(joinAs(member, vaultId, sharePassword));

    // Starts out as the owner with valid credentials; each case of the switch then replaces only
    // what it needs. NoToken, Expired and OtherDevice keep the owner, who would otherwise be
    // granted a channel, so the one altered part explains the refusal.
    const Account* who = &owner;
    std::optional<std::string> token = owner.token;
    std::string device = owner.device;
    switch (caller) {
    case Caller::Member:
        who = &member;
        token = member.token;
        device = member.device;
        break;
    case Caller::Stranger:
        who = &stranger;
        token = stranger.token;
        device = stranger.device;
        break;
    case Caller::NoToken:
        token.reset();
        break;
    case Caller::Expired:
        // The clock stays ahead here, unlike in authorization(), since nothing afterwards needs a
        // valid session.
        m_now += 2 * hourMs + 1;
        break;
    case Caller::OtherDevice:
        device = "device-elsewhere";
        break;
    case Caller::Owner:
        break;
    }
    const auto grant = m_service->authorizeChannel(vaultId, token, device);
    QCOMPARE(grant.has_value(), granted);
    if (granted) {
        QCOMPARE(q(grant->userId), q(who->id));
        // The grant carries the hash of the token. A logout names the same hash when it closes the
        // channels of its session, so the two have to agree.
        QCOMPARE(q(grant->tokenHash), q(sha256Hex(who->token)));
        // The channel lives no longer than the session: two hours from its sign-in at most.
        QVERIFY(grant->expiresAt >= m_now.load());
        QVERIFY(grant->expiresAt <= m_now.load() + 2 * hourMs);
    }
    // A vault that does not exist grants no channel, whatever the caller. In the owner's row the
    // session is valid, so there the unknown id is the only reason.
    QVERIFY(!m_service->authorizeChannel(newUuid(), owner.token, owner.device).has_value());
}

// The sync holds the number of the last event stored with it, and each change's event is stored
// with the change, as published, numbered in order.
void TestVaultService::syncState() {
    Account owner;
    STEP(registerUser("owner@example.org", owner));
    std::string vaultId;
    std::string entryId;
    STEP(makeVault(owner, Json{{"name", "Synced"}, {"icon", "wifi_lock"}, {"password", ""}}, vaultId));
    STEP(makeEntry(owner, vaultId, entryId));
    // Kept in a variable for the rest of the test because "data" below is a reference into it.
    // Assigning a new state to it would change what "data" shows.
    auto sync = m_service->syncState(vaultId);
    QVERIFY(sync.has_value());
    const Json& data = sync->data;
    // The state holds what all readers of the vault share. Icon and password hash are missing, as
    // they differ between the owner and each member.
    QCOMPARE(q(keysOf(data)), names({"name", "share", "entries"}));
    QCOMPARE(q(data["name"].get<std::string>()), QStringLiteral("Synced"));
    QCOMPARE(data["share"].get<bool>(), false);
    QCOMPARE(q(data["entries"]), q(call("GET", "vaults", {}, &owner).body["vaults"][0]["entries"]));
    // Creating the vault makes no event, so the added entry has number 1. A client that has this
    // state asks for the events after 1 and misses nothing.
    QCOMPARE(sync->seq, std::uint64_t{1});
    QVERIFY(!m_service->syncState(newUuid()).has_value());

    QCOMPARE(call("PATCH", "vaults/" + vaultId + "/" + entryId,
                  Json{{"name", "Post"}, {"username", ""}, {"password", ""}, {"url", ""}, {"notes", ""}},
                  &owner)
                 .status,
             200);
    QCOMPARE(
        call("PATCH", "vaults/" + vaultId, Json{{"name", "Renamed"}, {"icon", ""}, {"password", ""}}, &owner)
            .status,
        200);
    // After the update of the entry and the renaming of the vault, this is the third change since
    // the sync. They take the numbers 2, 3 and 4.
    QCOMPARE(call("DELETE", "vaults/" + vaultId + "/" + entryId, {}, &owner).status, 200);
    const auto published = m_live.events();
    // The recorder was not cleared in this test, so the event of the added entry is still the
    // first of the four.
    QCOMPARE(published.size(), std::size_t{4});
    const StoredEvents stored = m_service->eventsAfter(vaultId, 1);
    QVERIFY(stored.state == StoredEvents::State::Read);
    // The number given to eventsAfter() is not included: after 1 come the events 2, 3 and 4.
    QCOMPARE(stored.events.size(), std::size_t{3});
    // Numbers begin at 1 and rise by one without gaps, so published[i] has the number i + 1.
    // Stored events start one later than the published ones: published[1], number 2, is
    // stored.events[0].
    for (std::size_t i = 0; i < published.size(); ++i) {
        QCOMPARE(published[i].seq, std::uint64_t{i + 1});
        if (i == 0)
            continue;
        const LiveEvent& event = stored.events[i - 1];
        // Number, name, data and origin must agree between the published and the stored event, so
        // that a client gets the same whether it listened live or caught up afterwards.
        QCOMPARE(event.seq, published[i].seq);
        QCOMPARE(q(event.event), q(published[i].event));
        QCOMPARE(q(event.data), q(published[i].data));
        QCOMPARE(q(event.originTokenHash), q(published[i].originTokenHash));
    }
    // A new sync carries the number of the last change. Were it still 1, a client would be sent
    // events already contained in the state.
    QCOMPARE(m_service->syncState(vaultId)->seq, std::uint64_t{4});
}

// Provides main() with a QCoreApplication and no graphical interface, so the tests run without a
// display. The moc file has to be included after it because the class with Q_OBJECT is declared in
// this source file and not in a header.
QTEST_GUILESS_MAIN(TestVaultService)
#include "tst_vault_service.moc"
