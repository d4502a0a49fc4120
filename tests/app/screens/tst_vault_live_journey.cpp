/*
 * Checks that an open vault screen follows changes made by another session of the same account,
 * against a real service process. One account gets two tokens, and the static
 * Storage::sessionToken decides which session sends the next request. The view connects its live
 * channel as the first session; after that the second one adds, patches and deletes entries while
 * the test only watches the view's rows. Finally the service is stopped and restarted on the same
 * port, so that a change made during the gap has to arrive through the channel's sync.
 */
#include "app_fixture.h"
#include "auth_test_support.h"
#include "service_process.h"

#include <api.h>
#include <api_endpoints.h>
#include <live_channel.h>
#include <memory>
#include <QTest>
#include <screens/view_vault_detail.h>
#include <storage.h>

using namespace tessaly;
using namespace tessaly::test;
using namespace Qt::StringLiterals;

namespace {

// Upper limit for a single wait, not a pause: polling ends as soon as the condition holds. It has
// to stay well above the 8 second reconnect delay set further down.
constexpr int timeoutMs = 30'000;
const QString password = u"journey account password"_s;

// Flattens the model to name/username strings in row order, such as Mail/jo, so one comparison
// covers content, order and number of rows.
QStringList rows(ViewVaultDetail& view) {
    QStringList out;
    VaultEntryModel& model = *view.entries();
    for (int row = 0; row < model.rowCount(); ++row) {
        const QModelIndex index = model.index(row);
        out << model.data(index, VaultEntryModel::NameRole).toString() + u'/' +
                   model.data(index, VaultEntryModel::UsernameRole).toString();
    }
    return out;
}

} // namespace

// Two sessions of one person on the reference service: one has the vault open on its screen,
// the other adds, edits and deletes; the open screen follows, and after its channel was cut
// and changes were made meanwhile, it converges again.
class TestVaultLiveJourney : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void openScreenFollowsTheOtherSession() {
#ifndef TESSALY_SERVICE_BINARY
        // Without the compile-time path to the service binary there is nothing to run against, so
        // the journey is skipped, not failed.
        QSKIP("the reference service is not built");
#else
        AppFixture fixture;
        QVERIFY(fixture.start());
        QTemporaryDir dir;
        const QString keyFile = dir.filePath(u"transport.key"_s);
        // The key file is written before the service starts, and the same key is handed to the
        // client in useService(), since both ends must share it.
        const QString key = ServiceProcess::writeTransportKey(keyFile);
        ServiceProcess service(QStringLiteral(TESSALY_SERVICE_BINARY), dir.filePath(u"data"_s), keyFile);
        QVERIFY2(service.start(), service.output().constData());
        useService(u"http://127.0.0.1:"_s + QString::number(service.port()), key);

        // Session A shows the vault; session B is the same person elsewhere.
        APIResponse answer =
            awaitResponse(endpoints::registerAccount(u"jo@journey.example"_s, password, password));
        QCOMPARE(answer.code, 201);
        const QString tokenA = *endpoints::tokenFromAnswer(answer.data);
        Storage::userId = endpoints::UserInfo::fromAnswer(answer.data)->id;
        // A second login of the same account gives session B a token of its own.
        answer = awaitResponse(endpoints::login(u"jo@journey.example"_s, password));
        QCOMPARE(answer.code, 200);
        const QString tokenB = *endpoints::tokenFromAnswer(answer.data);

        Storage::sessionToken = tokenA;
        answer = awaitResponse(endpoints::createVault(u"Home"_s, u"vpn_key"_s, QString()));
        QCOMPARE(answer.code, 201);
        answer = awaitResponse(endpoints::fetchVaults());
        QCOMPARE(answer.code, 200);
        const VaultPtr vault = Vault::fromJson(answer.data.at("vaults").at(0));
        // The view is given only an id below, so the vault has to be in Storage before start() for
        // found() to hold.
        Storage::vaults.set(makeVaultList({vault}));

        ViewVaultDetail view;
        view.setVaultUUID(vault->id);
        view.setSharedVault(u"false"_s);
        view.start();
        QVERIFY(view.found());
        // The channel must be up while sessionToken is still A's. It also makes sure that the
        // first entry reaches a screen that is already listening.
        QTRY_COMPARE_WITH_TIMEOUT(view.liveChannel()->state(), WSController::State::Connected, timeoutMs);

        // From here on the requests are sent as session B; nothing below touches the view's rows
        // directly.
        Storage::sessionToken = tokenB;
        answer = awaitResponse(endpoints::addEntry(vault->id, u"Mail"_s, u"jo"_s, u"pw1"_s, {}, {}));
        QCOMPARE(answer.code, 201);
        const QString mailId = QString::fromStdString(answer.data.at("id").get<std::string>());
        QTRY_COMPARE_WITH_TIMEOUT(rows(view), QStringList{u"Mail/jo"_s}, timeoutMs);

        // Only the name is given. The row must become Mail 2/jo and the password stay pw1, so
        // fields left out of a patch keep their values.
        QCOMPARE(awaitResponse(endpoints::patchEntry(vault->id, mailId, u"Mail 2"_s, {}, {}, {}, {})).code,
                 200);
        QTRY_COMPARE_WITH_TIMEOUT(rows(view), QStringList{u"Mail 2/jo"_s}, timeoutMs);
        QCOMPARE(vault->entries()->at(0)->password(), u"pw1"_s);

        QCOMPARE(awaitResponse(endpoints::addEntry(vault->id, u"Bank"_s, u"jb"_s, {}, {}, {})).code, 201);
        QTRY_COMPARE_WITH_TIMEOUT(rows(view), (QStringList{u"Mail 2/jo"_s, u"Bank/jb"_s}), timeoutMs);
        QCOMPARE(awaitResponse(endpoints::deleteEntry(vault->id, mailId)).code, 200);
        QTRY_COMPARE_WITH_TIMEOUT(rows(view), QStringList{u"Bank/jb"_s}, timeoutMs);

        // The channel is cut; changes are made before it comes back; its sync brings them.
        view.liveChannel()->setReconnectDelays(std::chrono::seconds(8), std::chrono::seconds(8));
        // The restart has to use the same port, because the client and the channel keep the
        // address they were given.
        const quint16 port = service.port();
        QVERIFY2(service.stop(), service.output().constData());
        // The loss must be noticed before the restart, or a stale Connected state could be taken
        // for the new connection.
        QTRY_VERIFY_WITH_TIMEOUT(view.liveChannel()->state() != WSController::State::Connected, timeoutMs);
        // The same data folder is used again, so the account, the vault and B's token still work
        // after the restart.
        QVERIFY2(service.start(port), service.output().constData());
        QCOMPARE(awaitResponse(endpoints::addEntry(vault->id, u"Shop"_s, u"js"_s, {}, {}, {})).code, 201);
        // Confirms the premise: the channel is still waiting out its 8 seconds after Shop was
        // added, so it cannot have received that change live.
        QVERIFY(view.liveChannel()->state() != WSController::State::Connected);
        QTRY_COMPARE_WITH_TIMEOUT(rows(view), (QStringList{u"Bank/jb"_s, u"Shop/js"_s}), timeoutMs);
        QTRY_COMPARE_WITH_TIMEOUT(view.liveChannel()->state(), WSController::State::Connected, timeoutMs);
        // Once, not twice: what the service holds once is shown once.
        QTest::qWait(300);
        QCOMPARE(rows(view), (QStringList{u"Bank/jb"_s, u"Shop/js"_s}));

        Storage::vaults.set(makeVaultList());
        Storage::userId.reset();
        QVERIFY(service.stop());
#endif
    }
};

QTEST_MAIN(TestVaultLiveJourney)
#include "tst_vault_live_journey.moc"
