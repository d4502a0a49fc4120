/*
 * Runs the service through its request interface with small limits and checks where each one
 * starts to refuse, what the refusal looks like and when it lifts. Tests that need limits of their
 * own build the service first, then register accounts, then send requests as a chosen client
 * address and device. Time is the fixture's m_now, in milliseconds: nothing waits for real, so a
 * wait or a window ends exactly when a test moves m_now forward. Replies are judged by status, and
 * in places by the field or number they name; a few tests also look into m_store to see that a
 * refused request left nothing behind.
 */
#include "service/domain/ids.h"
#include "service/domain/passwords.h"
#include "service_fixture.h"

#include <QTest>

using namespace tessaly::service;
using namespace tessaly::service::test;
using namespace Qt::StringLiterals;

// What the service refuses to keep anyone from costing it too much or locking others out:
// sign-in throttling, registrations per address, the device binding, text limits and quotas.
class TestServiceLimits : public QObject, public ServiceFixture {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    // Qt Test runs a function once for each row that its namesake ending in _data adds, with
    // init() and cleanup() around every row. No counter, account or clock change therefore carries
    // over from one row to the next.
    void deviceHashRequired_data();
    void deviceHashRequired();
    void sessionWithoutDeviceIsNeverValid();
    void signInWaitsGrowPerAddressAndAccount();
    void signInWaitsPerAddressOverAccounts();
    void signInUnderAttack_data();
    void signInUnderAttack();
    void parallelGuessesWaitLikeConsecutiveOnes_data();
    void parallelGuessesWaitLikeConsecutiveOnes();
    void registrationsPerAddress();
    void textLimits_data();
    void textLimits();
    void quotas();

private:
    // Sends no session token, and hands back the whole reply instead of a token, since most
    // callers expect a refusal. The client address and the device are separate arguments because
    // the throttle treats them differently: waits follow the address, while a known device is let
    // past the limit on the account.
    ApiReply signIn(const std::string& email, const std::string& password, const std::string& client,
                    const std::string& device) {
        return callAs("POST", "auth/login", Json{{"email", email}, {"password", password}}, std::nullopt,
                      device, "en", client);
    }
    // Derives the device from the email, so several sign-ups from one client differ in device and
    // share only the address. A refusal after a few of them can then be put down to the address.
    ApiReply signUp(const std::string& email, const std::string& client) {
        return callAs(
            "POST", "auth/register",
            Json{{"email", email}, {"password", accountPassword}, {"passwordRepeat", accountPassword}},
            std::nullopt, "device-" + email, "en", client);
    }
    // Swaps only the sign-in settings into the relaxed limits, so that the other limits do not get
    // in the way. Settings a caller leaves out keep their defaults. Call it before registering
    // accounts, as the tests here do, because it makes the service anew.
    void useThrottle(const SignInThrottle::Settings& settings) {
        VaultService::Limits limits = relaxedLimits();
        limits.signIns = settings;
        makeService(limits);
    }
};

void TestServiceLimits::initTestCase() {
    // The lowest Argon2id cost: these tests sign in often.
    setAccountHashCost(AccountHashCost{1, 8, 1});
}

void TestServiceLimits::init() {
    setUpService();
}

void TestServiceLimits::cleanup() {
    tearDownService();
}

// Both ways of getting a session are tried with an empty device and with one of 257 characters, so
// neither a missing nor an overlong value can end up bound to a session.
void TestServiceLimits::deviceHashRequired_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("device");
    QTest::newRow("sign-in without device") << u"auth/login"_s << QString();
    QTest::newRow("registration without device") << u"auth/register"_s << QString();
    QTest::newRow("sign-in with an overlong device") << u"auth/login"_s << QString(257, u'd');
    QTest::newRow("registration with an overlong device") << u"auth/register"_s << QString(257, u'd');
}

void TestServiceLimits::deviceHashRequired() {
    QFETCH(QString, path);
    QFETCH(QString, device);
    Account ann;
    STEP(registerUser("ann@example.org", ann));
    // Everything but the device is valid in both bodies: the new address is free and ann's
    // password is right. A 400 can then only come from the device.
    const Json body{
        {"email", "new@example.org"}, {"password", accountPassword}, {"passwordRepeat", accountPassword}};
    const Json signInBody{{"email", ann.email}, {"password", accountPassword}};
    const bool registering = path == u"auth/register"_s;
    const ApiReply reply = callAs("POST", path.toStdString(), registering ? body : signInBody, std::nullopt,
                                  device.toStdString());
    STEP(expectRefusal(reply, 400, {}));
    // The status alone would not show that no session was opened or that no account was stored
    // before the refusal, so both are checked.
    QVERIFY(!reply.body.contains("token"));
    QVERIFY(!m_store->findUserByEmail("new@example.org").has_value());
}

// A session stored without a device (as one made before the binding was required) opens nothing.
void TestServiceLimits::sessionWithoutDeviceIsNeverValid() {
    Account ann;
    STEP(registerUser("ann@example.org", ann));
    const std::string token = "legacy-token-without-device";
    // Stored directly, since the service itself refuses to make such a session. The store is given
    // the hash of the token while the requests below send the token itself, and the expiry lies an
    // hour past startTime, so only the missing device can make it invalid.
    m_store->createSession(Session{sha256Hex(token), ann.id, "", startTime + hourMs});
    // The empty device sent here equals the empty one stored, so a plain comparison of the two
    // would let this request in. The next line covers a real device that the session was never
    // bound to.
    QCOMPARE(callAs("GET", "auth/check", Json::object(), token, "").status, 401);
    QCOMPARE(callAs("GET", "auth/check", Json::object(), token, ann.device).status, 401);
}

// Follows one address and account through the whole series of waits: three free failures, then
// 1000, 2000 and 4000 ms, then 4000 ms again at the cap. The address limit of 100 is far out of
// reach, so the waits seen here come from the pair alone.
void TestServiceLimits::signInWaitsGrowPerAddressAndAccount() {
    useThrottle(
        {.freeFailuresPerPair = 3, .freeFailuresPerAddress = 100, .firstDelayMs = 1000, .maxDelayMs = 4000});
    Account ann;
    STEP(registerUser("ann@example.org", ann));
    const std::string guesser = "203.0.113.5";
    const std::string owner = "198.51.100.7";

    for (int i = 0; i < 3; ++i) {
        STEP(expectRefusal(signIn(ann.email, "guess", guesser, "dev-g"), 401, "password"));
    }
    // The fourth attempt from there waits a second, even with the right password...
    const ApiReply early = signIn(ann.email, accountPassword, guesser, "dev-g");
    // The refusal names the password field and gives the wait in whole seconds: 1000 ms reads as
    // "1 s".
    STEP(expectRefusal(early, 429, "password"));
    QCOMPARE(q(early.body["message"].get<std::string>()),
             u"Too many failed sign-in attempts. Please wait 1 s and try again."_s);
    // ...while the owner, elsewhere, signs in at once.
    QCOMPARE(signIn(ann.email, accountPassword, owner, ann.device).status, 200);

    m_now += 999;
    // One millisecond short of the wait is still refused. The 401 one millisecond later also shows
    // that refused attempts do not extend the wait, or else this try and the one before it would
    // have pushed its end back.
    QCOMPARE(signIn(ann.email, "guess", guesser, "dev-g").status, 429);
    m_now += 1;
    QCOMPARE(signIn(ann.email, "guess", guesser, "dev-g").status, 401);
    // Then two seconds, then four, and no longer than that.
    m_now += 1999;
    QCOMPARE(signIn(ann.email, "guess", guesser, "dev-g").status, 429);
    m_now += 1;
    QCOMPARE(signIn(ann.email, "guess", guesser, "dev-g").status, 401);
    // Three rounds at the same 4000 ms show the cap: with doubling alone the second round would
    // need 8000 ms and the third 16000 ms, and their 401 would be a 429.
    for (int i = 0; i < 3; ++i) {
        m_now += 3999;
        QCOMPARE(signIn(ann.email, "guess", guesser, "dev-g").status, 429);
        m_now += 1;
        QCOMPARE(signIn(ann.email, "guess", guesser, "dev-g").status, 401);
    }
    // The right password ends the streak: three free failures again.
    m_now += 4000;
    // The wait has to be over first, since even the right password is refused during it.
    QCOMPARE(signIn(ann.email, accountPassword, guesser, "dev-g").status, 200);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(signIn(ann.email, "slip", guesser, "dev-g").status, 401);
    }
    // The fourth slip is refused again, so the success gave back exactly three free failures and
    // did not switch the throttle off.
    QCOMPARE(signIn(ann.email, "slip", guesser, "dev-g").status, 429);
}

void TestServiceLimits::signInWaitsPerAddressOverAccounts() {
    // Kept in a variable because the test moves the clock by its default firstDelayMs and
    // windowMs. The pair limit of 100 leaves the address limit of 4 as the one that is reached.
    const SignInThrottle::Settings settings{.freeFailuresPerPair = 100, .freeFailuresPerAddress = 4};
    useThrottle(settings);
    Account ann;
    STEP(registerUser("ann@example.org", ann));
    const std::string stuffer = "203.0.113.9";
    for (int i = 0; i < 4; ++i) {
        // None of these accounts exists, yet each attempt gets the same 401 as a wrong password
        // and counts against the address. Each email is used once, so no pair gathers more than
        // one failure.
        QCOMPARE(signIn("user" + std::to_string(i) + "@example.org", "guess", stuffer, "dev-s").status, 401);
    }
    STEP(expectRefusal(signIn("user9@example.org", "guess", stuffer, "dev-s"), 429, "password"));
    // The same account and device from a neighbouring address are judged on the password, so the
    // wait belongs to the single address and not to the account.
    QCOMPARE(signIn("user9@example.org", "guess", "203.0.113.10", "dev-s").status, 401);
    // One account of its own that it signs in to does not wipe the address's slate.
    m_now += settings.firstDelayMs;
    QCOMPARE(signIn(ann.email, accountPassword, stuffer, ann.device).status, 200);
    // Had ann's sign-in cleared the address, this attempt would be one of four free ones and
    // answer 401. Otherwise anyone with one account could reset the count between guesses at
    // others.
    QCOMPARE(signIn("user9@example.org", "guess", stuffer, "dev-s").status, 429);
    // A whole window without failures does.
    m_now += settings.windowMs;
    QCOMPARE(signIn("user9@example.org", "guess", stuffer, "dev-s").status, 401);
}

void TestServiceLimits::signInUnderAttack_data() {
    QTest::addColumn<bool>("ownDevice");
    QTest::addColumn<bool>("rightPassword");
    QTest::addColumn<QString>("client");
    QTest::addColumn<int>("status");

    const QString ownersAddress = u"192.0.2.1"_s; // where ann registered
    // Once the account limit is reached, the device decides and not the address: ann's own device
    // is judged on its password from any network, while a new device gets 429 even with the right
    // password and from ann's own address.
    QTest::newRow("own device, right password") << true << true << ownersAddress << 200;
    QTest::newRow("own device on another network") << true << true << u"198.51.100.20"_s << 200;
    QTest::newRow("own device, wrong password") << true << false << ownersAddress << 401;
    QTest::newRow("new device, right password") << false << true << ownersAddress << 429;
    QTest::newRow("new device, wrong password") << false << false << u"198.51.100.20"_s << 429;
    QTest::newRow("the attacker again") << false << false << u"203.0.113.0"_s << 429;
}

// Many failures on one account from many addresses: guessing stops, the owner still gets in.
void TestServiceLimits::signInUnderAttack() {
    QFETCH(bool, ownDevice);
    QFETCH(bool, rightPassword);
    QFETCH(QString, client);
    QFETCH(int, status);
    const SignInThrottle::Settings settings{.accountFailures = 5};
    useThrottle(settings);
    Account ann;
    STEP(registerUser("ann@example.org", ann));
    Account bob;
    STEP(registerUser("bob@example.org", bob));
    for (int i = 0; i < 5; ++i) {
        // Each address fails only once, so it is the count kept for the account that reaches 5.
        // The attempt after the loop is the first one this limit can refuse.
        QCOMPARE(signIn(ann.email, "guess", "203.0.113." + std::to_string(i), "attacker").status, 401);
    }

    const ApiReply reply = signIn(ann.email, rightPassword ? accountPassword : "guess", client.toStdString(),
                                  ownDevice ? ann.device : "a-new-laptop");
    if (status == 200) {
        QCOMPARE(reply.status, 200);
        QVERIFY(reply.body.contains("token"));
    } else {
        STEP(expectRefusal(reply, status, "password"));
    }
    // Other accounts are not concerned, and once the window has passed, new devices may try again.
    QCOMPARE(signIn(bob.email, accountPassword, "198.51.100.20", "a-new-laptop").status, 200);
    // Moving on by a whole window also covers the extra failure of the row with the wrong password
    // on ann's own device, because the clock has stood still since the first guess.
    m_now += settings.windowMs;
    QCOMPARE(signIn(ann.email, accountPassword, "198.51.100.20", "a-new-laptop").status, 200);
}

void TestServiceLimits::parallelGuessesWaitLikeConsecutiveOnes_data() {
    QTest::addColumn<bool>("oneAddress");
    QTest::newRow("from one address") << true;
    QTest::newRow("from many addresses") << false;
}

// An attempt counts from the moment it is let through, so a burst cannot slip past the limit.
void TestServiceLimits::parallelGuessesWaitLikeConsecutiveOnes() {
    QFETCH(bool, oneAddress);
    // All three limits are 5, so both rows expect the same numbers. From one address any of them
    // may stop the burst; from many addresses each pair and each address sees one attempt, and
    // only the account's limit can.
    useThrottle({.freeFailuresPerPair = 5, .freeFailuresPerAddress = 5, .accountFailures = 5});
    Account ann;
    STEP(registerUser("ann@example.org", ann));
    const auto statuses = inParallel(16, [&](int i) {
        return signIn(ann.email, "guess " + std::to_string(i),
                      oneAddress ? std::string("10.0.0.1") : "10.0.0." + std::to_string(i), "attacker");
    });
    // Of 16 guesses 5 are let through and 16 - 5 = 11 must wait. If a failure counted only after
    // its password had been checked, guesses running side by side could all pass before the first
    // one was counted, and more than 5 would answer 401.
    QCOMPARE(countOf(statuses, 401), 5L);
    QCOMPARE(countOf(statuses, 429), 11L);
}

void TestServiceLimits::registrationsPerAddress() {
    VaultService::Limits limits;
    limits.registrationsPerAddress = 3;
    makeService(limits);
    const std::string office = "198.51.100.1";
    // Refused input is no registration.
    for (int i = 0; i < 5; ++i) {
        // Five refused inputs are more than the limit of 3, so if they counted, this loop or the
        // sign-ups after it would run into a 429.
        QCOMPARE(callAs("POST", "auth/register",
                        Json{{"email", "not an address"},
                             {"password", accountPassword},
                             {"passwordRepeat", accountPassword}},
                        std::nullopt, "d", "en", office)
                     .status,
                 400);
    }
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(signUp("user" + std::to_string(i) + "@example.org", office).status, 201);
    }
    STEP(expectRefusal(signUp("user3@example.org", office), 429, "email"));
    // Asking about a taken address counts as well: the limit bounds finding out who has an account.
    STEP(expectRefusal(signUp("user0@example.org", office), 429, "email"));
    // The refused address was not stored, and it can register from another client at once: the
    // limit holds back the sender, not the email.
    QVERIFY(!m_store->findUserByEmail("user3@example.org").has_value());
    QCOMPARE(signUp("user3@example.org", "198.51.100.2").status, 201);
    m_now += limits.registrationWindowMs;
    QCOMPARE(signUp("user4@example.org", office).status, 201);
}

void TestServiceLimits::textLimits_data() {
    QTest::addColumn<QString>("kind");  // what is sent
    QTest::addColumn<QString>("field"); // the body field that carries the text
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QString>("unit"); // the character the text is made of
    QTest::addColumn<bool>("over");

    const QString x = u"x"_s;
    const QString umlaut = u"ü"_s;
    struct Row {
        const char* kind;
        const char* field;
        const char* target;
        int limit;
    };
    // Limits are in characters. The third column is the field the refusal must name, which is the
    // body field itself except in the last row, where vault_password_hash is reported as
    // own_password.
    const Row rows[] = {
        {"sign-in", "email", "email", 254},
        {"sign-in", "password", "password", 1024},
        {"registration", "password", "password", 1024},
        {"vault", "name", "name", 200},
        {"vault", "password", "password", 1024},
        {"vault change", "name", "name", 200},
        {"entry", "name", "name", 200},
        {"entry", "username", "username", 500},
        {"entry", "password", "password", 4096},
        {"entry", "url", "url", 8192},
        {"entry", "notes", "notes", 65536},
        {"entry change", "username", "username", 500},
        {"entry change", "notes", "notes", 65536},
        {"join", "singleuse_password", "singleuse_password", 256},
        {"join", "vault_password_hash", "own_password", 1024},
    };
    // Each row of the table is tested one character over its limit, for example 201 times "x" for
    // a vault name. The rows that must be accepted are added by hand below.
    for (const Row& row : rows) {
        const QString name = QString::fromUtf8(row.kind) + u' ' + QString::fromUtf8(row.field);
        QTest::addRow("%s, one too many", qPrintable(name))
            << QString::fromUtf8(row.kind) << QString::fromUtf8(row.field) << QString::fromUtf8(row.target)
            << row.limit << x << true;
    }
    // Characters are counted, not bytes.
    QTest::newRow("entry notes, at the limit in two-byte characters")
        << u"entry"_s << u"notes"_s << u"notes"_s << 65536 << umlaut << false;
    // In UTF-8 the accepted text above takes 131072 bytes and this one 131074, so only a count of
    // characters can tell them apart at 65536.
    QTest::newRow("entry notes, one two-byte character too many")
        << u"entry"_s << u"notes"_s << u"notes"_s << 65536 << umlaut << true;
    QTest::newRow("entry url, at the limit") << u"entry"_s << u"url"_s << u"url"_s << 8192 << x << false;
    QTest::newRow("vault name, at the limit") << u"vault"_s << u"name"_s << u"name"_s << 200 << x << false;
    QTest::newRow("registration password, at the limit")
        << u"registration"_s << u"password"_s << u"password"_s << 1024 << x << false;
}

void TestServiceLimits::textLimits() {
    QFETCH(QString, kind);
    QFETCH(QString, field);
    QFETCH(QString, target);
    QFETCH(int, limit);
    QFETCH(QString, unit);
    QFETCH(bool, over);
    // The body then starts out with acceptable values in every branch and only the tested field is
    // replaced, so that no other field can cause the refusal.
    const std::string text = unit.repeated(over ? limit + 1 : limit).toStdString();
    const std::string key = field.toStdString();

    Account ann;
    STEP(registerUser("ann@example.org", ann));
    std::string vaultId;
    STEP(makeVault(ann, Json{{"name", "V"}, {"icon", "vpn_key"}, {"password", ""}}, vaultId));
    std::string entryId;
    STEP(makeEntry(ann, vaultId, entryId));

    ApiReply reply;
    if (kind == u"sign-in"_s) {
        Json body{{"email", ann.email}, {"password", "guess"}};
        body[key] = text;
        reply = callAs("POST", "auth/login", body, std::nullopt, ann.device);
    } else if (kind == u"registration"_s) {
        // The text goes into the password and its repeat alike; otherwise the two would differ and
        // that could be refused instead of the length.
        reply = callAs("POST", "auth/register",
                       Json{{"email", "new@example.org"}, {"password", text}, {"passwordRepeat", text}},
                       std::nullopt, "device-new");
    } else if (kind == u"vault"_s || kind == u"vault change"_s) {
        Json body{{"name", "W"}, {"icon", "vpn_key"}, {"password", ""}};
        body[key] = text;
        reply = kind == u"vault"_s ? call("POST", "vaults/create", body, &ann)
                                   : call("PATCH", "vaults/" + vaultId, body, &ann);
    } else if (kind == u"entry"_s || kind == u"entry change"_s) {
        Json body{{"name", "N"}, {"username", "u"}, {"password", "p"}, {"url", ""}, {"notes", ""}};
        body[key] = text;
        reply = kind == u"entry"_s ? call("POST", "vaults/" + vaultId + "/add", body, &ann)
                                   : call("PATCH", "vaults/" + vaultId + "/" + entryId, body, &ann);
    } else {
        // Joining needs a second account and a shared vault. The real single-use password stays in
        // the body when vault_password_hash is tested, so that the join does not fail on it.
        Account bob;
        STEP(registerUser("bob@example.org", bob));
        std::string sharePassword;
        STEP(shareOn(ann, vaultId, sharePassword));
        Json body{{"singleuse_password", sharePassword}, {"vault_password_hash", ""}, {"icon", ""}};
        body[key] = text;
        reply = call("POST", "vaults/" + vaultId + "/join", body, &bob);
    }

    if (!over) {
        QVERIFY2(reply.status == 200 || reply.status == 201, qPrintable(q(reply.body).left(300)));
        return;
    }
    STEP(expectRefusal(reply, 400, target.toStdString()));
    // The message must contain the limit as plain digits. This tells a refusal for length from
    // another 400 on the same field: the 255 times "x" sent as an email is no valid address
    // either.
    QVERIFY2(q(reply.body["message"].get<std::string>()).contains(QString::number(limit)),
             qPrintable(q(reply.body)));
}

void TestServiceLimits::quotas() {
    VaultService::Limits limits = relaxedLimits();
    limits.vaultsPerAccount = 2;
    limits.entriesPerAccount = 3;
    makeService(limits);
    Account ann;
    STEP(registerUser("ann@example.org", ann));
    Account bob;
    STEP(registerUser("bob@example.org", bob));
    const Json vaultBody{{"name", "V"}, {"icon", "vpn_key"}, {"password", ""}};
    std::string shared;
    STEP(makeVault(ann, vaultBody, shared));
    std::string second;
    STEP(makeVault(ann, vaultBody, second));
    const ApiReply thirdVault = call("POST", "vaults/create", vaultBody, &ann);
    STEP(expectRefusal(thirdVault, 403, {}));
    QVERIFY(q(thirdVault.body["message"].get<std::string>()).contains(u"2"_s));

    std::string sharePassword;
    STEP(shareOn(ann, shared, sharePassword));
    STEP(joinAs(bob, shared, sharePassword));
    // Entries count against the vault owner's quota, whoever adds them.
    std::string entry;
    // Bob's entry takes the first of ann's three places and her two in the other vault take the
    // rest, so the next one is refused to both of them. Only the id kept in first is needed later;
    // entry is overwritten each time.
    STEP(makeEntry(bob, shared, entry));
    std::string first;
    STEP(makeEntry(ann, second, first));
    STEP(makeEntry(ann, second, entry));
    const Json entryBody{{"name", "N"}, {"username", "u"}, {"password", "p"}, {"url", ""}, {"notes", ""}};
    STEP(expectRefusal(call("POST", "vaults/" + shared + "/add", entryBody, &ann), 403, {}));
    STEP(expectRefusal(call("POST", "vaults/" + shared + "/add", entryBody, &bob), 403, {}));
    // A deleted entry, and the entries of a deleted vault, give their places back.
    QCOMPARE(call("DELETE", "vaults/" + second + "/" + first, Json::object(), &ann).status, 200);
    // The deletion left two entries, so this one is the third again and the next is refused.
    STEP(makeEntry(ann, shared, entry));
    STEP(expectRefusal(call("POST", "vaults/" + shared + "/add", entryBody, &ann), 403, {}));
    QCOMPARE(call("DELETE", "vaults/" + second, Json::object(), &ann).status, 200);
    // The deleted vault still held one entry. Two remain in the shared vault, bob's and ann's,
    // which leaves room for exactly this one, and with one vault left ann may also create another.
    STEP(makeEntry(ann, shared, entry));
    STEP(makeVault(ann, vaultBody, second));
    // Bob's own vaults are his own quota.
    std::string bobs;
    // Ann's account is full again at this point, so bob's entry can only succeed because it is
    // counted against him as the owner of its vault.
    STEP(makeVault(bob, vaultBody, bobs));
    STEP(makeEntry(bob, bobs, entry));
}

QTEST_GUILESS_MAIN(TestServiceLimits)
#include "tst_service_limits.moc"
