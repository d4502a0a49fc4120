#include "app_fixture.h"
#include "auth_test_support.h"

#include <api.h>
#include <api_endpoints.h>
#include <dialogs/create_vault_dialog.h>
#include <dialogs/join_vault_dialog.h>
#include <dialogs/vault_settings_dialog.h>
#include <dialogs/vault_share_settings_dialog.h>
#include <live_channel.h>
#include <memory>
#include <QSignalSpy>
#include <QTest>
#include <screens/view_vault_detail.h>
#include <shell/app_routes.h>
#include <storage.h>

using namespace tessaly;
using namespace tessaly::test;
using namespace Qt::StringLiterals;

namespace {

constexpr int timeoutMs = 30'000;
const QString password = u"life cycle account password"_s;

struct Account {
    QString id;
    QString token;
};

std::optional<Account> registerAccount(const QString& email) {
    const APIResponse answer = awaitResponse(endpoints::registerAccount(email, password, password));
    const auto token = endpoints::tokenFromAnswer(answer.data);
    const auto user = endpoints::UserInfo::fromAnswer(answer.data);
    if (answer.code != 201 || !token || !user) {
        return std::nullopt;
    }
    return Account{user->id, *token};
}

void actAs(const Account& account) {
    Storage::sessionToken = account.token;
    Storage::userId = account.id;
}

QStringList entryNames(const Vault& vault) {
    QStringList names;
    for (const VaultEntryPtr& entry : *vault.entries()) {
        names << entry->name();
    }
    return names;
}

// Joins with the code and share password through the dialog's two phases; the dialog is left
// as the last answer left it.
void join(JoinVaultDialog& dialog, const QString& code, const QString& sharePassword) {
    dialog.setCode(code);
    dialog._joinVault();
    QTRY_VERIFY_WITH_TIMEOUT(dialog.codeVerified(), timeoutMs);
    dialog.setSingleUsePassword(sharePassword);
    dialog._joinVault();
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.busy(), timeoutMs);
}

} // namespace

// A vault's whole life on the reference service, through the dialogs' controllers, with an
// owner and two other people: created, shared, joined with the single-use password (which
// then no longer lets anyone in), followed live by the member, deleted by the owner.
class TestVaultLifeCycle : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void createShareJoinFollowDelete() {
        AppFixture fixture;
        QVERIFY(fixture.start());
        ReferenceService service;
        QString error;
        if (!service.start(&error)) {
            QSKIP(qPrintable(error));
        }
        service.use();
        Storage::deviceHash = Storage::hashDeviceId(u"TEST-MACHINE-UUID"_s);
        const auto owner = registerAccount(u"owner@life.example"_s);
        const auto member = registerAccount(u"member@life.example"_s);
        const auto latecomer = registerAccount(u"late@life.example"_s);
        QVERIFY(owner && member && latecomer);

        // Created: listed last among the own vaults.
        actAs(*owner);
        {
            CreateVaultDialog create;
            QSignalSpy closed(&create, &CreateVaultDialog::closeRequested);
            create.setName(u" Team "_s);
            create.setSelectedIcon(7);
            create.create();
            QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, timeoutMs);
        }
        QCOMPARE(Storage::vaults()->size(), std::size_t(1));
        const VaultPtr vault = Storage::vaults()->at(0);
        QCOMPARE(vault->name(), u"Team"_s);
        QCOMPARE(vault->icon, VaultIcon::StarBorder);
        QVERIFY(!vault->share());

        // Given an access password, then none again: the service answers the hash, then null.
        {
            VaultSettingsDialog settings;
            settings.open(vault);
            settings.setPassword(u"team password"_s);
            settings.save();
            QTRY_VERIFY_WITH_TIMEOUT(vault->vaultPassword.startsWith(u"$2"_s), timeoutMs);
        }
        {
            VaultSettingsDialog settings;
            QSignalSpy closed(&settings, &VaultSettingsDialog::closeRequested);
            settings.open(vault);
            QCOMPARE(settings.password(), VaultSettingsDialog::hiddenPasswordMarker);
            settings.setPassword(QString());
            settings.save();
            QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, timeoutMs);
            QVERIFY(vault->vaultPassword.isEmpty());
        }

        // Shared: the switch brings the code and a share password with its countdown.
        VaultShareSettingsDialog share;
        share.open(vault);
        QTRY_VERIFY_WITH_TIMEOUT(!share.loading(), timeoutMs);
        QVERIFY(!share.shareFlag());
        share._toggleVaultShare(true);
        QTRY_VERIFY_WITH_TIMEOUT(share.shareFlag(), timeoutMs);
        QVERIFY(vault->share());
        QCOMPARE(share.codeText(), vault->id);
        QVERIFY(share.countdownVisible());
        QVERIFY(share.countdownRunning());
        // A new share password replaces the first; a deleted one shows as expired.
        const QString first = share.sharePasswordText();
        share._regenerateVaultSharePassword();
        QTRY_VERIFY_WITH_TIMEOUT(!share.regenerating(), timeoutMs);
        QVERIFY(share.sharePasswordText() != first);
        share._deleteShareCodePassword();
        QTRY_VERIFY_WITH_TIMEOUT(!share.countdownVisible(), timeoutMs);
        QVERIFY(!share.countdownRunning());
        share._regenerateVaultSharePassword();
        QTRY_VERIFY_WITH_TIMEOUT(share.countdownVisible(), timeoutMs);
        const QString sharePassword = share.sharePasswordText();
        QVERIFY(sharePassword != first);
        share.dialogClosed();

        // Joined with it; the shared list is fetched again, so the vault is listed at once.
        actAs(*member);
        {
            JoinVaultDialog dialog;
            QSignalSpy closed(&dialog, &JoinVaultDialog::closeRequested);
            join(dialog, share.codeText(), sharePassword);
            QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, timeoutMs);
            QVERIFY(!dialog.ownPasswordRequired());
            QCOMPARE(dialog.selectedIcon(), 7); // the owner's icon, chosen for the member
        }
        QCOMPARE(Storage::vaultShares()->size(), std::size_t(1));
        const SharedVaultPtr joined = Storage::vaultShares()->at(0);
        QCOMPARE(joined->id, vault->id);
        QCOMPARE(joined->name(), u"Team"_s);

        // The password was for one join only.
        actAs(*latecomer);
        {
            JoinVaultDialog dialog;
            QSignalSpy closed(&dialog, &JoinVaultDialog::closeRequested);
            join(dialog, share.codeText(), sharePassword);
            QCOMPARE(closed.count(), 0);
            QVERIFY(!dialog.singleUsePasswordError().isEmpty());
        }
        actAs(*member);
        Storage::vaultShares.set(makeSharedVaultList({joined}));

        // The member's open vault follows the owner's entries live.
        ViewVaultDetail memberView;
        memberView.setVaultUUID(joined->shareId);
        memberView.setSharedVault(u"true"_s);
        memberView.start();
        QVERIFY(memberView.found());
        QVERIFY(!memberView.isVaultOwner());
        QTRY_COMPARE_WITH_TIMEOUT(memberView.liveChannel()->state(), WSController::State::Connected,
                                  timeoutMs);

        actAs(*owner);
        ViewVaultDetail ownerView;
        ownerView.setVaultUUID(vault->id);
        ownerView.setSharedVault(u"false"_s);
        ownerView.start();
        QVERIFY(ownerView.isVaultOwner());
        QTRY_COMPARE_WITH_TIMEOUT(ownerView.liveChannel()->state(), WSController::State::Connected,
                                  timeoutMs);
        APIResponse answer =
            awaitResponse(endpoints::addEntry(vault->id, u"Router"_s, u"admin"_s, u"pw"_s, {}, {}));
        QCOMPARE(answer.code, 201);
        const QString entryId = toQString(answer.data.at("id").get<std::string>());
        QTRY_COMPARE_WITH_TIMEOUT(entryNames(*joined), QStringList{u"Router"_s}, timeoutMs);
        QCOMPARE(awaitResponse(endpoints::patchEntry(vault->id, entryId, u"Router 2"_s, {}, {}, {}, {})).code,
                 200);
        QTRY_COMPARE_WITH_TIMEOUT(entryNames(*joined), QStringList{u"Router 2"_s}, timeoutMs);

        // Deleted by the owner, after the confirmation: the owner's screen leaves and its
        // channel closes for good; the member's screen keeps what it shows.
        {
            VaultSettingsDialog settings;
            QSignalSpy closed(&settings, &VaultSettingsDialog::closeRequested);
            settings.openFor(&ownerView);
            settings.requestDelete();
            if (!RouteHelper::find(u"/vaults"_s)) {
                QTest::ignoreMessage(QtWarningMsg, "No page for route /vaults");
            }
            settings._deleteVault();
            QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, timeoutMs);
        }
        QVERIFY(Storage::vaults()->empty());
        QCOMPARE(ownerView.liveChannel()->state(), WSController::State::Disconnected);
        // Longer than the first reconnect pause: a channel still alive would have tried again.
        QSignalSpy ownerAttempts(ownerView.liveChannel(), &WSController::reconnectScheduled);
        QTest::qWait(int(WSController::defaultReconnectBaseDelay.count()) + 100);
        QTRY_VERIFY_WITH_TIMEOUT(memberView.liveChannel()->state() != WSController::State::Connected,
                                 timeoutMs);
        QCOMPARE(entryNames(*joined), QStringList{u"Router 2"_s});
        QCOMPARE(memberView.title(), u"Shared-Vault: Team"_s);
        QVERIFY(ownerAttempts.isEmpty());

        actAs(*member);
        answer = awaitResponse(endpoints::fetchVaults());
        QCOMPARE(answer.code, 200);
        const auto lists = endpoints::VaultLists::fromAnswer(answer.data);
        QVERIFY(lists);
        QVERIFY(lists->vaultShares->empty());

        Storage::vaults.set(makeVaultList());
        Storage::vaultShares.set(makeSharedVaultList());
        Storage::sessionToken.reset();
        Storage::userId.reset();
        QVERIFY(service.stop());
    }
};

QTEST_MAIN(TestVaultLifeCycle)
#include "tst_vault_life_cycle.moc"
