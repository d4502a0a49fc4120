// Two service instances sharing one PostgreSQL database, each with its own store connections,
// live hub and server, driven by the core's client and live channel.
#include "live_probe.h"
#include "service/domain/passwords.h"
#include "service/domain/records_json.h"
#include "service/domain/vault_service.h"
#include "service/storage/pg_repository.h"
#include "service/transport/live_hub.h"
#include "service/transport/server.h"
#include "test_step.h"
#include "throwaway_postgres.h"

#include <core/api.h>
#include <core/app_config.h>
#include <core/live_channel.h>
#include <core/storage.h>
#include <map>
#include <memory>
#include <QTest>
#include <set>
#include <thread>

using namespace tessaly;
using namespace tessaly::service;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

const QString deviceHash = u"devhash-instances-5c1e"_s;
const QString password = u"correct horse battery"_s;

// One instance: its own store connections, hub, handlers and server on a port of its own.
class Instance {
public:
    Instance(const pg::ConnectionSettings& database, const std::filesystem::path& dataKey,
             const protocol::Bytes& key)
        : m_hub(key) {
        StoreOptions options;
        options.entryText = entryText;
        options.dataKeyFile = dataKey;
        m_repo = openPostgresRepository(database, options);
        m_service = std::make_unique<VaultService>(*m_repo, m_hub, systemClock());
        m_watch = m_repo->watchChanges(*m_service);
        ServerConfig config;
        config.host = "127.0.0.1";
        config.transportKey = key;
        config.ioThreads = 1;
        config.workerThreads = 4;
        m_server = std::make_unique<Server>(std::move(config), *m_service, m_hub);
        m_port = m_server->listen().port();
        m_thread = std::thread([this] { m_server->run(); });
    }
    ~Instance() {
        m_server->stop();
        m_thread.join();
        m_watch.reset();
    }

    QString baseUrl() const { return u"http://127.0.0.1:"_s + QString::number(m_port); }
    LiveHub& hub() { return m_hub; }

private:
    LiveHub m_hub;
    std::unique_ptr<Repository> m_repo;
    std::unique_ptr<VaultService> m_service;
    std::unique_ptr<ChangeWatch> m_watch;
    std::unique_ptr<Server> m_server;
    quint16 m_port = 0;
    std::thread m_thread;
};

using Probe = tessaly::test::LiveProbe;

APIResponse await(const QFuture<APIResponse>& future) {
    if (!QTest::qWaitFor([&] { return future.isFinished(); }, 30000))
        return APIResponse{};
    return future.result();
}

QString dumped(const Json& json) {
    return QString::fromStdString(json.dump());
}

} // namespace

class TestServiceInstances : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void signInThroughOneHoldsOnTheOther();
    void changeThroughOneReachesChannelsOnBoth();
    void parallelChangesOnceInStoredOrder();
    void listingFollowsChangesThroughTheOther_data();
    void listingFollowsChangesThroughTheOther();
    void databaseConnectionsDroppedAndBack();

private:
    // Points the client at `instance`; calls made from now on go there.
    void use(Instance& instance);
    void signUp(const QString& email, QString& token);
    QString signIn(const QString& email);
    void makeVault(QString& vaultId);
    Probe& open(Instance& instance, const QString& vaultId, const QString& token);
    // setUpVault, then the watching session's channels on A and on B (m_onA, m_onB), synced.
    void watchedVault(const QString& email, QString& vaultId);
    // Waits until `probe` has had its sync and its instance counts `channels` on the vault.
    bool waitSynced(Instance& instance, const Probe& probe, const QString& vaultId, std::size_t channels);
    // Sends a call with the changing session's token; the client goes back to the watching
    // session's at once, so that a channel that reconnects meanwhile takes that one.
    QFuture<APIResponse> asChanger(const std::function<QFuture<APIResponse>()>& call);
    QFuture<APIResponse> addEntry(const QString& vaultId, const QString& name);
    // Signs a user up (the changing session) and in again (the watching session), makes a vault.
    void setUpVault(const QString& email, QString& vaultId);

    std::unique_ptr<fixture::ThrowawayPostgres> m_postgres;
    std::string m_database;
    std::unique_ptr<QTemporaryDir> m_dir;
    protocol::Bytes m_key;
    std::unique_ptr<Instance> m_a;
    std::unique_ptr<Instance> m_b;
    std::unique_ptr<QObject> m_owner;
    std::vector<std::unique_ptr<Probe>> m_probes;
    QString m_changer;
    QString m_watcher;
    Probe* m_onA = nullptr;
    Probe* m_onB = nullptr;
};

void TestServiceInstances::initTestCase() {
    // The lowest Argon2id cost: the tests sign in often.
    setAccountHashCost(AccountHashCost{1, 8, 1});
    m_postgres = std::make_unique<fixture::ThrowawayPostgres>();
    QVERIFY2(m_postgres->error().isEmpty(), qPrintable(m_postgres->error()));
    m_database = m_postgres->createDatabase();
    m_key = protocol::randomBytes(protocol::transportKeySize);
    Storage::deviceHash = deviceHash;
}

void TestServiceInstances::init() {
    m_postgres->emptyDatabase(m_database);
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    const std::filesystem::path dataKey = m_dir->filePath(u"data.key"_s).toStdString();
    m_a = std::make_unique<Instance>(m_postgres->settings(m_database), dataKey, m_key);
    m_b = std::make_unique<Instance>(m_postgres->settings(m_database), dataKey, m_key);
    m_owner = std::make_unique<QObject>();
}

void TestServiceInstances::cleanup() {
    m_owner.reset();
    m_probes.clear();
    m_a.reset();
    m_b.reset();
    m_dir.reset();
    Storage::sessionToken.reset();
    AppConfig::setCurrent({});
}

void TestServiceInstances::use(Instance& instance) {
    AppConfig config;
    config.serviceBaseUrl = instance.baseUrl();
    config.transportKey = QString::fromStdString(protocol::base64Encode(m_key));
    AppConfig::setCurrent(config);
}

void TestServiceInstances::signUp(const QString& email, QString& token) {
    const auto reply = await(API::post(u"auth/register"_s, Json{{"email", email.toStdString()},
                                                                {"password", password.toStdString()},
                                                                {"passwordRepeat", password.toStdString()}}));
    QCOMPARE(reply.code, 201);
    token = QString::fromStdString(reply.data.at("token").get<std::string>());
    Storage::sessionToken = token;
}

QString TestServiceInstances::signIn(const QString& email) {
    const auto reply = await(API::post(
        u"auth/login"_s, Json{{"email", email.toStdString()}, {"password", password.toStdString()}}));
    return reply.code == 200 ? QString::fromStdString(reply.data.at("token").get<std::string>()) : QString();
}

void TestServiceInstances::makeVault(QString& vaultId) {
    const auto reply = await(
        API::post(u"vaults/create"_s, Json{{"name", "Team"}, {"icon", "wifi_lock"}, {"password", ""}}, true));
    QCOMPARE(reply.code, 201);
    vaultId = QString::fromStdString(reply.data.at("id").get<std::string>());
}

QFuture<APIResponse> TestServiceInstances::asChanger(const std::function<QFuture<APIResponse>()>& call) {
    Storage::sessionToken = m_changer;
    auto future = call();
    Storage::sessionToken = m_watcher;
    return future;
}

QFuture<APIResponse> TestServiceInstances::addEntry(const QString& vaultId, const QString& name) {
    return asChanger([&] {
        return API::post(u"vaults/"_s + vaultId + u"/add"_s,
                         Json{{"name", name.toStdString()},
                              {"username", "ann"},
                              {"password", "pw"},
                              {"url", "%remove%"},
                              {"notes", "%remove%"}},
                         true);
    });
}

void TestServiceInstances::setUpVault(const QString& email, QString& vaultId) {
    use(*m_a);
    STEP(signUp(email, m_changer));
    STEP(makeVault(vaultId));
    use(*m_b);
    m_watcher = signIn(email);
    QVERIFY(!m_watcher.isEmpty());
    Storage::sessionToken = m_watcher;
}

Probe& TestServiceInstances::open(Instance& instance, const QString& vaultId, const QString& token) {
    use(instance);
    m_probes.push_back(tessaly::test::openLiveProbe(m_owner.get(), vaultId, token));
    return *m_probes.back();
}

void TestServiceInstances::watchedVault(const QString& email, QString& vaultId) {
    STEP(setUpVault(email, vaultId));
    m_onA = &open(*m_a, vaultId, m_watcher);
    QVERIFY(waitSynced(*m_a, *m_onA, vaultId, 1));
    m_onB = &open(*m_b, vaultId, m_watcher);
    QVERIFY(waitSynced(*m_b, *m_onB, vaultId, 1));
}

bool TestServiceInstances::waitSynced(Instance& instance, const Probe& probe, const QString& vaultId,
                                      std::size_t channels) {
    return QTest::qWaitFor(
        [&] { return probe.syncs() > 0 && instance.hub().channelCount(vaultId.toStdString()) == channels; },
        20000);
}

// Sessions, sign-outs and the sign-in counters live in the database: what one instance issues or
// counts, the other honours.
void TestServiceInstances::signInThroughOneHoldsOnTheOther() {
    use(*m_a);
    QString token;
    STEP(signUp(u"ann@example.org"_s, token));
    QString vaultId;
    STEP(makeVault(vaultId));

    use(*m_b);
    const auto checked = await(API::get(u"auth/check"_s));
    QCOMPARE(checked.code, 200);
    QCOMPARE(checked.data.at("user").at("email").get<std::string>(), std::string("ann@example.org"));
    const auto listed = await(API::get(u"vaults"_s));
    QCOMPARE(listed.code, 200);
    QCOMPARE(listed.data.at("vaults").size(), std::size_t{1});

    // A second session's channel on A closes when B signs it out.
    use(*m_a);
    const QString second = signIn(u"ann@example.org"_s);
    QVERIFY(!second.isEmpty());
    Probe& channel = open(*m_a, vaultId, second);
    QVERIFY(waitSynced(*m_a, channel, vaultId, 1));
    use(*m_b);
    Storage::sessionToken = second;
    QCOMPARE(await(API::del(u"auth/logout"_s)).code, 200);
    QVERIFY(QTest::qWaitFor([&] { return m_a->hub().channelCount(vaultId.toStdString()) == 0; }, 20000));
    use(*m_a);
    QCOMPARE(await(API::get(u"auth/check"_s)).code, 401);

    // Wrong passwords through A count on B: past the free ones, B makes the next one wait.
    use(*m_a);
    Storage::sessionToken.reset();
    for (int i = 0; i < 3; ++i) {
        const auto reply =
            await(API::post(u"auth/login"_s, Json{{"email", "ann@example.org"}, {"password", "wrong"}}));
        QCOMPARE(reply.code, 401);
    }
    use(*m_b);
    const auto waited =
        await(API::post(u"auth/login"_s, Json{{"email", "ann@example.org"}, {"password", "wrong"}}));
    QCOMPARE(waited.code, 429);
}

void TestServiceInstances::changeThroughOneReachesChannelsOnBoth() {
    QString vaultId;
    STEP(watchedVault(u"bob@example.org"_s, vaultId));
    Probe& onA = *m_onA;
    Probe& onB = *m_onB;

    use(*m_a);
    const auto added = await(addEntry(vaultId, u"Mail"_s));
    QCOMPARE(added.code, 201);
    const auto renamed = await(asChanger([&] {
        return API::patch(u"vaults/"_s + vaultId, Json{{"name", "Renamed"}, {"icon", ""}, {"password", ""}});
    }));
    QCOMPARE(renamed.code, 200);
    for (Probe* probe : {&onA, &onB}) {
        QVERIFY(QTest::qWaitFor([&] { return probe->received.size() == 3; }, 20000));
        QCOMPARE(probe->received[1].first, u"entry-add"_s);
        QCOMPARE(dumped(probe->received[1].second), dumped(added.data));
        QCOMPARE(probe->received[2].first, u"name"_s);
        QCOMPARE(dumped(probe->received[2].second), dumped(Json{{"value", "Renamed"}}));
    }
}

// Changes made through both instances at once: every channel, on either instance, is told each
// once, in the order the database stored them (the order the vault lists its entries in).
void TestServiceInstances::parallelChangesOnceInStoredOrder() {
    QString vaultId;
    STEP(watchedVault(u"cy@example.org"_s, vaultId));
    Probe& onA = *m_onA;
    Probe& onB = *m_onB;

    constexpr int changes = 40;
    std::vector<QFuture<APIResponse>> calls;
    for (int i = 0; i < changes; ++i) {
        use(i % 2 == 0 ? *m_a : *m_b);
        calls.push_back(addEntry(vaultId, u"e"_s + QString::number(i)));
    }
    for (const auto& call : calls)
        QCOMPARE(await(call).code, 201);

    const auto listed = await(API::get(u"vaults"_s));
    QCOMPARE(listed.code, 200);
    QStringList stored;
    for (const auto& entry : listed.data.at("vaults").at(0).at("entries"))
        stored << QString::fromStdString(entry.at("id").get<std::string>());
    QCOMPARE(stored.size(), changes);
    for (Probe* probe : {&onA, &onB}) {
        QVERIFY2(QTest::qWaitFor([&] { return probe->received.size() >= std::size_t(changes) + 1; }, 20000),
                 qPrintable(QString::number(probe->received.size())));
        QStringList told;
        for (std::size_t i = 1; i < probe->received.size(); ++i) {
            QCOMPARE(probe->received[i].first, u"entry-add"_s);
            told << QString::fromStdString(probe->received[i].second.at("id").get<std::string>());
        }
        QCOMPARE(told, stored);
    }
}

void TestServiceInstances::listingFollowsChangesThroughTheOther_data() {
    QTest::addColumn<QString>("change");
    QTest::newRow("entry added") << u"add"_s;
    QTest::newRow("entry changed") << u"patch"_s;
    QTest::newRow("entry deleted") << u"delete"_s;
    QTest::newRow("vault renamed") << u"rename"_s;
}

// B keeps what it listed (the entries and the listing's text); a change stored through A must
// show in B's next listing all the same, as A lists it.
void TestServiceInstances::listingFollowsChangesThroughTheOther() {
    QFETCH(QString, change);
    QString vaultId;
    STEP(setUpVault(change + u"@example.org"_s, vaultId));
    use(*m_a);
    const auto first = await(addEntry(vaultId, u"Mail"_s));
    QCOMPARE(first.code, 201);
    const QString entryPath =
        u"vaults/"_s + vaultId + u"/"_s + QString::fromStdString(first.data.at("id").get<std::string>());

    use(*m_b);
    const auto before = await(API::get(u"vaults"_s));
    QCOMPARE(before.code, 200);
    QCOMPARE(dumped(await(API::get(u"vaults"_s)).data), dumped(before.data));

    use(*m_a);
    APIResponse changed;
    if (change == u"add"_s) {
        changed = await(addEntry(vaultId, u"Bank"_s));
    } else if (change == u"patch"_s) {
        changed = await(asChanger([&] {
            return API::patch(entryPath, Json{{"name", ""}, {"username", ""}, {"password", "new secret"},
                                              {"url", ""}, {"notes", ""}});
        }));
    } else if (change == u"delete"_s) {
        changed = await(asChanger([&] { return API::del(entryPath); }));
    } else {
        changed = await(asChanger([&] {
            return API::patch(u"vaults/"_s + vaultId, Json{{"name", "Renamed"}, {"icon", ""}, {"password", ""}});
        }));
    }
    QVERIFY2(changed.code == 200 || changed.code == 201, qPrintable(QString::number(changed.code)));

    const auto throughA = await(API::get(u"vaults"_s));
    use(*m_b);
    const auto throughB = await(API::get(u"vaults"_s));
    QCOMPARE(throughA.code, 200);
    QCOMPARE(throughB.code, 200);
    QVERIFY(dumped(throughB.data) != dumped(before.data));
    QCOMPARE(dumped(throughB.data), dumped(throughA.data));
}

// Every database connection of both instances is ended, as a restarted or failed-over database
// would: each instance hears the database again, gives its channels a fresh sync, and a change
// made meanwhile reaches every channel exactly once (in that sync or after it).
void TestServiceInstances::databaseConnectionsDroppedAndBack() {
    QString vaultId;
    STEP(watchedVault(u"dee@example.org"_s, vaultId));
    Probe& onA = *m_onA;
    Probe& onB = *m_onB;
    const std::map<Probe*, std::size_t> syncsBefore{{&onA, onA.syncs()}, {&onB, onB.syncs()}};

    m_postgres->dropConnections(m_database);
    use(*m_a);
    // A call on a connection the server has just ended may fail; the instance connects again.
    APIResponse added;
    for (int attempt = 0; attempt < 5 && added.code != 201; ++attempt)
        added = await(addEntry(vaultId, u"During"_s));
    QCOMPARE(added.code, 201);
    const std::string entryId = added.data.at("id").get<std::string>();

    // Told once: the last sync holds it, or an event after that sync does.
    const auto toldCount = [&](const Probe& probe, const std::string& id) {
        int count = 0;
        for (const auto& [name, data] : probe.received) {
            if (name == u"sync"_s) {
                count = 0;
                for (const auto& entry : data.at("entries"))
                    count += entry.at("id").get<std::string>() == id ? 1 : 0;
            } else if (name == u"entry-add"_s && data.at("id").get<std::string>() == id) {
                ++count;
            }
        }
        return count;
    };
    for (Probe* probe : {&onA, &onB}) {
        QVERIFY(QTest::qWaitFor([&] { return probe->syncs() > syncsBefore.at(probe); }, 20000));
        QVERIFY(QTest::qWaitFor([&] { return toldCount(*probe, entryId) == 1; }, 20000));
    }
    // Changes after the drop flow as before, from either instance to both, and nothing before
    // them arrives again.
    use(*m_b);
    const auto after = await(addEntry(vaultId, u"After"_s));
    QCOMPARE(after.code, 201);
    const std::string afterId = after.data.at("id").get<std::string>();
    for (Probe* probe : {&onA, &onB}) {
        QVERIFY(QTest::qWaitFor([&] { return toldCount(*probe, afterId) == 1; }, 20000));
        QCOMPARE(toldCount(*probe, entryId), 1);
    }
}

QTEST_GUILESS_MAIN(TestServiceInstances)
#include "tst_service_instances.moc"
