/*
 * Checks the dialog that asks for a vault's access password before the vault is entered. A test
 * opens it for a section and row of a `ViewVaults`, sets a text and calls `enter`; the hash check
 * then runs on the global thread pool and its answer comes back through the event loop. On a match
 * the dialog asks to be closed and the view requests the entry afterwards, while a miss leaves the
 * dialog open with its text. `HeldVerifier` stops a check midway, so the tests can act while it is
 * running.
 */
#include "app_fixture.h"
#include "signed_in_window.h"

#include <dialogs/vault_access_password_dialog.h>
#include <memory>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <screens/view_vaults.h>
#include <shell/app_routes.h>
#include <storage.h>

using namespace tessaly;
using namespace tessaly::test;
using namespace Qt::StringLiterals;

namespace {

// bcrypt of "Vault password" at cost 5, made with libxcrypt.
const QString vaultPasswordHash = u"$2a$05$ImHOzz.v4XNBD4svqr0ace0Y8Ktq6v1fa9CuWXAVnaYi76HdksKr2"_s;
// `ignoreMessage` also fails a test whose message never comes, so this text has to match the
// logged one exactly.
const char* unusableWarning = "The vault's access password hash is not a bcrypt hash that can be checked";

// Holds a check open until the test lets it go, and tells where it ran.
struct HeldVerifier {
    // Released by the worker once it is inside the check; a test acquires it to know that the
    // check is running.
    QSemaphore started;
    // The worker blocks on this, so a test that starts a held check has to release it before the
    // pool can finish.
    QSemaphore release;
    // Written before `started` is released and read after the check has ended; the semaphore
    // orders the two threads' accesses.
    QThread* thread = nullptr;
    int calls = 0;

    // Says Match whatever was typed. The function keeps a pointer to this object, which therefore
    // has to outlive any check still running.
    VaultAccessPasswordDialog::Verifier verifier() {
        return [this](std::string_view, std::string_view) {
            thread = QThread::currentThread();
            ++calls;
            started.release();
            release.acquire();
            return platform::BcryptVerdict::Match;
        };
    }
};

// Entering a vault goes to "/vault", which logs a warning when no page is registered. The warning
// is expected just in that case, because an expected message that stays away fails the test.
void expectNoDetailPage() {
    if (!RouteHelper::find(u"/vault"_s)) {
        QTest::ignoreMessage(QtWarningMsg, "No page for route /vault");
    }
}

} // namespace

class TestVaultAccessPasswordDialog : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() {
        m_fixture = std::make_unique<AppFixture>();
        QVERIFY(m_fixture->start());
        // The tests choose by position: own row 0 has no password, own row 1 is "v-2" with the
        // hash, and shared row 0 has vault id "v-8" but share id "s-8".
        Storage::vaults.set(makeVaultList(
            {makeVault(u"v-1"_s, u"Open"_s), makeVault(u"v-2"_s, u"Locked"_s, vaultPasswordHash)}));
        Storage::vaultShares.set(
            makeSharedVaultList({makeSharedVault(u"v-8"_s, u"s-8"_s, u"Locked shared"_s, vaultPasswordHash)}));
    }
    void cleanup() {
        // No check may still be running when the fixture goes.
        QThreadPool::globalInstance()->waitForDone();
        m_fixture.reset();
    }

    void enter_data() {
        QTest::addColumn<int>("section");
        QTest::addColumn<int>("row");
        // Empty keeps the hash set in `init`; otherwise the own vault "v-2" gets this one.
        QTest::addColumn<QString>("hash");
        QTest::addColumn<QString>("typed");
        // Whether `enter` starts a check at all. A check that starts without matching has to show
        // the error line.
        QTest::addColumn<bool>("checks");
        QTest::addColumn<bool>("matches");
        const int own = ViewVaults::Own;
        const int shared = ViewVaults::Shared;
        QTest::newRow("right") << own << 1 << QString() << u"Vault password"_s << true << true;
        QTest::newRow("right, shared") << shared << 0 << QString() << u"Vault password"_s << true << true;
        QTest::newRow("blanks around are trimmed")
            << own << 1 << QString() << u"  Vault password \t"_s << true << true;
        QTest::newRow("wrong") << own << 1 << QString() << u"vault password"_s << true << false;
        QTest::newRow("blanks inside count") << own << 1 << QString() << u"Vault  password"_s << true << false;
        QTest::newRow("empty does nothing") << own << 1 << QString() << QString() << false << false;
        QTest::newRow("blanks do nothing") << own << 1 << QString() << u" \t "_s << false << false;
        // Salt and digest are those of the matching hash and just the prefix differs, so the right
        // password is refused for the prefix alone.
        QTest::newRow("old $2$ hash") << own << 1 << u"$2$05$ImHOzz.v4XNBD4svqr0ace0Y8Ktq6v1fa9CuWXAVnaYi76HdksKr2"_s
                                      << u"Vault password"_s << true << false;
        QTest::newRow("garbage hash") << own << 1 << u"$2b$10$hash"_s << u"Vault password"_s << true << false;
        // Well formed, but 2^20 rounds would hold the check (and the app's exit) for minutes.
        QTest::newRow("cost too high to wait for")
            << own << 1 << QString(vaultPasswordHash).replace(4, 2, u"20"_s) << u"Vault password"_s << true << false;
        // One character short of the 60 that a bcrypt hash has.
        QTest::newRow("cut hash") << own << 1 << vaultPasswordHash.left(59) << u"Vault password"_s << true << false;
    }
    void enter() {
        QFETCH(int, section);
        QFETCH(int, row);
        QFETCH(QString, hash);
        QFETCH(QString, typed);
        QFETCH(bool, checks);
        QFETCH(bool, matches);
        // Replaced before the dialog opens, so that it opens on the record with the new hash.
        if (!hash.isEmpty()) {
            Storage::vaults.set(makeVaultList({makeVault(u"v-1"_s, u"Open"_s), makeVault(u"v-2"_s, u"Locked"_s, hash)}));
        }
        ViewVaults view;
        VaultAccessPasswordDialog dialog;
        dialog.openFor(&view, section, row);
        QSignalSpy closed(&dialog, &VaultAccessPasswordDialog::closeRequested);
        QSignalSpy entered(&view, &ViewVaults::enterRequested);
        // Closing comes first, the entry after it.
        int enteredWhenClosed = -1;
        // Takes the number of entries at the moment of closing: 0 means that the entry had not
        // happened yet, and -1 that the dialog never asked to close.
        connect(&dialog, &VaultAccessPasswordDialog::closeRequested, this,
                [&] { enteredWhenClosed = int(entered.count()); });
        // The rows that bring their own hash all hold one that cannot be checked, so each of them
        // logs the warning once.
        if (checks && !hash.isEmpty()) {
            QTest::ignoreMessage(QtWarningMsg, unusableWarning);
        }
        if (matches) {
            expectNoDetailPage();
        }

        dialog.setPassword(typed);
        dialog.enter();
        // `enter` sets busy before it returns, so no waiting is needed here; empty or blank input
        // leaves it false.
        QCOMPARE(dialog.busy(), checks);
        QTRY_VERIFY(!dialog.busy());

        if (matches) {
            QCOMPARE(closed.count(), 1);
            QCOMPARE(enteredWhenClosed, 0);
            QTRY_COMPARE(entered.count(), 1);
            // An own vault is entered by its vault id and a shared one by its share id, with the
            // section passed on as the text "true" or "false".
            QCOMPARE(entered.first().at(0).toString(), section == ViewVaults::Own ? u"v-2"_s : u"s-8"_s);
            QCOMPARE(entered.first().at(1).toString(), section == ViewVaults::Own ? u"false"_s : u"true"_s);
            QVERIFY(!dialog.incorrect());
        } else {
            QCOMPARE(dialog.incorrect(), checks);
            QCOMPARE(dialog.password(), typed); // the text stays for another try
            // Handles what is already queued, so an entry wrongly on its way would be counted
            // below.
            QTest::qWait(0);
            QCOMPARE(closed.count(), 0);
            QCOMPARE(entered.count(), 0);
        }
    }

    void wrongThenRight() {
        ViewVaults view;
        VaultAccessPasswordDialog dialog;
        dialog.openFor(&view, ViewVaults::Own, 1);
        QSignalSpy incorrect(&dialog, &VaultAccessPasswordDialog::incorrectChanged);
        QSignalSpy entered(&view, &ViewVaults::enterRequested);

        dialog.setPassword(u"wrong"_s);
        dialog.enter();
        QTRY_VERIFY(dialog.incorrect());
        // A second miss clears the line when the check starts and shows it again after.
        dialog.enter();
        QVERIFY(!dialog.incorrect());
        QTRY_VERIFY(dialog.incorrect());
        // Shown after the first miss, cleared by the second press and shown again: three changes.
        QCOMPARE(incorrect.count(), 3);

        expectNoDetailPage();
        dialog.setPassword(u"Vault password"_s);
        dialog.enter();
        QVERIFY(!dialog.incorrect());
        QTRY_COMPARE(entered.count(), 1);
        QVERIFY(!dialog.incorrect());
    }

    // The vault whose password was checked is entered, even if its card moved meanwhile.
    void theTappedRecordIsEntered() {
        ViewVaults view;
        VaultAccessPasswordDialog dialog;
        dialog.openFor(&view, ViewVaults::Own, 1);
        // After the swap "v-2" is at row 0 and "v-1" at row 1, so a dialog that looked its row up
        // again would enter the wrong vault.
        std::vector<VaultPtr> reordered = *Storage::vaults.value();
        std::swap(reordered[0], reordered[1]);
        Storage::vaults.set(makeVaultList(reordered));
        QSignalSpy entered(&view, &ViewVaults::enterRequested);

        expectNoDetailPage();
        dialog.setPassword(u"Vault password"_s);
        dialog.enter();
        QTRY_COMPARE(entered.count(), 1);
        QCOMPARE(entered.first().at(0).toString(), u"v-2"_s);
    }

    void checksOffTheUserInterfaceThread() {
        ViewVaults view;
        VaultAccessPasswordDialog dialog;
        HeldVerifier held;
        dialog.setVerifier(held.verifier());
        dialog.openFor(&view, ViewVaults::Own, 1);
        QSignalSpy closed(&dialog, &VaultAccessPasswordDialog::closeRequested);
        QSignalSpy entered(&view, &ViewVaults::enterRequested);

        dialog.setPassword(u"anything"_s);
        dialog.enter();
        // This blocks the thread without handling events. It succeeds because the check runs
        // elsewhere; on this thread `enter` itself would hang in the verifier.
        QVERIFY(held.started.tryAcquire(1, 10'000));
        // The check is running and this thread is free: events are handled, the dialog is busy
        // and a second press starts nothing.
        QVERIFY(dialog.busy());
        bool timerRan = false;
        QTimer::singleShot(0, this, [&] { timerRan = true; });
        QTRY_VERIFY(timerRan);
        // The ignored press shows in `held.calls`, which has to be 1 at the end.
        dialog.enter();
        QCOMPARE(closed.count(), 0);

        expectNoDetailPage();
        held.release.release();
        QTRY_VERIFY(!dialog.busy());
        QCOMPARE(held.calls, 1);
        QVERIFY(held.thread != nullptr);
        QVERIFY(held.thread != QThread::currentThread());
        QCOMPARE(closed.count(), 1);
        QTRY_COMPARE(entered.count(), 1);
    }

    // Cancelled while checking: the late answer reaches nobody and opens nothing.
    void goneBeforeTheAnswer() {
        ViewVaults view;
        auto dialog = std::make_unique<VaultAccessPasswordDialog>();
        HeldVerifier held;
        dialog->setVerifier(held.verifier());
        dialog->openFor(&view, ViewVaults::Own, 1);
        QSignalSpy entered(&view, &ViewVaults::enterRequested);

        dialog->setPassword(u"Vault password"_s);
        dialog->enter();
        QVERIFY(held.started.tryAcquire(1, 10'000));
        // Destroyed while the worker is still inside the verifier, so the answer has no dialog to
        // return to.
        dialog.reset();
        held.release.release();
        // First the worker ends, then `qWait` handles whatever it posted; without both, a count of
        // 0 would prove nothing. It also keeps `held` alive for as long as the worker uses it.
        QThreadPool::globalInstance()->waitForDone();
        QTest::qWait(0);
        QCOMPARE(entered.count(), 0);
    }

    // The vault list went away (sign-out) between the match and the entry.
    void openerGoneBeforeTheEntry() {
        auto view = std::make_unique<ViewVaults>();
        VaultAccessPasswordDialog dialog;
        dialog.openFor(view.get(), ViewVaults::Own, 1);
        QSignalSpy closed(&dialog, &VaultAccessPasswordDialog::closeRequested);
        // Watches the router rather than the view, since the view is gone by the time an entry
        // could happen.
        QSignalSpy replaced(RouteHelper::instance(), &RouteHelper::replaceRequested);
        // The close request comes between the match and the entry, so destroying the view here
        // hits exactly that gap.
        connect(&dialog, &VaultAccessPasswordDialog::closeRequested, this, [&] { view.reset(); });

        dialog.setPassword(u"Vault password"_s);
        dialog.enter();
        QTRY_COMPARE(closed.count(), 1);
        QTest::qWait(0);
        QCOMPARE(replaced.count(), 0);
    }

private:
    std::unique_ptr<AppFixture> m_fixture;
};

QTEST_MAIN(TestVaultAccessPasswordDialog)
#include "tst_vault_access_password_dialog.moc"
