/*
 * Builds a service inside the test process and talks to it by handing requests straight to
 * handle(), with no network and no transport encryption between them. The service sits on a
 * FlakyRepository over a SQLite store in a temporary folder, reports to the recording publisher
 * and reads its time from m_now. The steps that register, create, share and join go through call()
 * or callAs() and check the status themselves. A failed check only returns from the step, so a
 * test has to look at the failure state before it uses the step's result.
 */
#include "service_fixture.h"

#include "service/domain/records_json.h"
#include "service/storage/sqlite_repository.h"

#include <protocol/json_text.h>

namespace tessaly::service::test {

// Builds from the bottom up, since each layer refers to the one before it: folder, store, wrapper,
// service. A second call needs tearDownService() first, or the old folder is removed under a store
// that is still open.
void ServiceFixture::setUpService() {
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    StoreOptions options;
    options.entryText = entryText;
    m_store = openSqliteRepository(m_dir->path().toStdString(), options);
    m_repo = std::make_unique<FlakyRepository>(*m_store);
    m_live.clear();
    // Set before the service is made, so it never sees the time an earlier test moved the clock
    // to.
    m_now = startTime;
    makeService();
}

// The reverse of the setup: the service refers to the wrapper, the wrapper to the store, and the
// store keeps its files in the folder.
void ServiceFixture::tearDownService() {
    m_service.reset();
    m_repo.reset();
    m_store.reset();
    m_dir.reset();
}

VaultService::Limits ServiceFixture::relaxedLimits() {
    VaultService::Limits limits;
    limits.registrationsPerAddress = 1'000'000;
    return limits;
}

// Can be called again in the middle of a test to get a service with other limits over the same
// store, publisher and clock. The lambda reads m_now at each call, so a test moves the time of a
// running service just by changing that member.
void ServiceFixture::makeService(VaultService::Limits limits) {
    m_service = std::make_unique<VaultService>(
        *m_repo, m_live, [this] { return m_now.load(); }, limits);
}

// Takes token and device separately, so a test can also send a token from a device it does not
// belong to.
ApiReply ServiceFixture::callAs(const std::string& method, const std::string& path, const Json& body,
                                const std::optional<std::string>& token, const std::string& device,
                                const std::string& locale, const std::string& client) {
    ApiRequest request;
    request.method = method;
    request.segments = segmentsOf(path);
    request.locale = locale;
    request.deviceHash = device;
    request.bearerToken = token;
    // A GET or DELETE arrives with an empty object.
    request.body = body.is_null() ? Json::object() : body;
    request.clientAddress = client;
    ApiReply reply = m_service->handle(request);
    // An answer made as text is checked as the client reads it: parsed.
    if (reply.text) {
        auto parsed = tessaly::protocol::parseJsonText(*reply.text);
        if (!parsed || !parsed->is_object()) {
            // qFail() marks the test as failed but does not return, so the reply still reaches the
            // caller. Text that does not parse leaves a null body; text that parses to something
            // else, such as an array, is kept as parsed.
            QTest::qFail("the answer's text is no JSON object", __FILE__, __LINE__);
        }
        reply.body = parsed ? std::move(*parsed) : Json();
    }
    return reply;
}

// Without an account the call carries no token and a fixed device of its own; with one, the
// account's token and device go together.
ApiReply ServiceFixture::call(const std::string& method, const std::string& path, const Json& body,
                              const Account* who, const std::string& locale) {
    if (who == nullptr) {
        return callAs(method, path, body, std::nullopt, "device-nobody", locale);
    }
    return callAs(method, path, body, who->token, who->device, locale);
}

// Builds the device from the email just as registerUser() does, so a login with the same spelling
// comes from the device that registered.
ApiReply ServiceFixture::login(const std::string& email, const std::string& password,
                               const std::string& client) {
    return callAs("POST", "auth/login", Json{{"email", email}, {"password", password}}, std::nullopt,
                  "device-" + email, "en", client);
}

// Email and device are set before the request because the call needs them. If the answer is not
// 201, id and token keep their old values.
void ServiceFixture::registerUser(const std::string& email, Account& out) {
    out.email = email;
    out.device = "device-" + email;
    const ApiReply reply =
        callAs("POST", "auth/register",
               Json{{"email", email}, {"password", accountPassword}, {"passwordRepeat", accountPassword}},
               std::nullopt, out.device);
    QCOMPARE(reply.status, 201);
    out.token = reply.body.at("token").get<std::string>();
    out.id = reply.body.at("user").at("id").get<std::string>();
}

void ServiceFixture::makeVault(const Account& owner, const Json& body, std::string& vaultId) {
    const ApiReply reply = call("POST", "vaults/create", body, &owner);
    QCOMPARE(reply.status, 201);
    vaultId = reply.body.at("id").get<std::string>();
}

void ServiceFixture::makeEntry(const Account& who, const std::string& vaultId, std::string& entryId) {
    const ApiReply reply = call("POST", "vaults/" + vaultId + "/add",
                                Json{{"name", "Mail"},
                                     {"username", "ann"},
                                     {"password", "s3cret"},
                                     {"url", "https://mail.example"},
                                     {"notes", "%remove%"}},
                                &who);
    QCOMPARE(reply.status, 201);
    entryId = reply.body.at("id").get<std::string>();
}

void ServiceFixture::shareOn(const Account& owner, const std::string& vaultId, std::string& sharePassword) {
    const ApiReply reply = call("PUT", "vaults/" + vaultId + "/share", Json{{"share", true}}, &owner);
    QCOMPARE(reply.status, 200);
    // Checked before at(), which would throw on a missing key instead of failing the test with the
    // body as its message.
    QVERIFY2(reply.body.contains("code"), qPrintable(q(reply.body)));
    sharePassword = reply.body.at("code").at("value").get<std::string>();
}

// Empty ownPassword and icon are still sent, as empty strings, not left out.
void ServiceFixture::joinAs(const Account& who, const std::string& vaultId, const std::string& sharePassword,
                            const std::string& ownPassword, const std::string& icon) {
    const ApiReply reply = call(
        "POST", "vaults/" + vaultId + "/join",
        Json{{"singleuse_password", sharePassword}, {"vault_password_hash", ownPassword}, {"icon", icon}},
        &who);
    QCOMPARE(reply.status, 201);
    QCOMPARE(q(reply.body), QStringLiteral("{}"));
}

void ServiceFixture::expectRefusal(const ApiReply& reply, int status, const std::string& target) {
    QCOMPARE(reply.status, status);
    // The order matters: operator[] on a const object may only be used for a key that exists, so
    // contains() has to come first.
    QVERIFY2(reply.body.contains("message") && reply.body["message"].is_string() &&
                 !reply.body["message"].get<std::string>().empty(),
             qPrintable(q(reply.body)));
    if (target.empty()) {
        QVERIFY2(!reply.body.contains("target"), qPrintable(q(reply.body)));
    } else {
        QCOMPARE(q(reply.body.value("target", std::string("<none>"))), q(target));
    }
}

} // namespace tessaly::service::test
