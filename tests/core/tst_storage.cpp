/*
 * Drives the static Storage functions on top of a real KeyValueStore in a temporary folder, while
 * the clock, the secret protection, the machine identifier, the sign-out request, the restart and
 * the clipboard are fakes. Before a test runs, init() builds these and passes them to
 * Storage::configure(); afterwards cleanup() resets Storage before the store and its folder go.
 * The session tests move the mock clock, let the event loop run so that a one-millisecond tick
 * sees the new time, and then compare counters, memory and the file on disk.
 */
#include "mock_clock.h"

#include <algorithm>
#include <core/key_value_store.h>
#include <core/storage.h>
#include <platform/secret_protection.h>
#include <QFile>
#include <QFutureWatcher>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace tessaly;
using namespace Qt::StringLiterals;
using tessaly::test::MockClock;

namespace {

// Milliseconds, like the two spans below: 3'600'000 is 60 * 60 * 1000. A session begun at
// signedInAt is expected to expire at 1'734'220'800'000 + 7'200'000 = 1'734'228'000'000.
constexpr qint64 signedInAt = 1'734'220'800'000;
constexpr qint64 oneHour = 3'600'000;
constexpr qint64 twoHours = 7'200'000;

// Reverses the token behind the prefix; refuses values whose payload starts with "x".
class FakeProtector : public platform::SecretProtector {
public:
    // Turned off by a test to make protect() fail. unprotect() ignores it, so a value stored
    // earlier could still be opened.
    bool available = true;

    std::optional<std::string> protect(std::string_view plain) override {
        if (!available) {
            return std::nullopt;
        }
        return std::string(platform::protectedPrefix) + std::string(plain.rbegin(), plain.rend());
    }
    // Reversing again gives the plain text back, so the prefix followed by "cba" opens as "abc". A
    // value without the prefix is refused instead of being passed through, which leaves
    // unprotected tokens to Storage. As protect() puts the last character first, a token ending in
    // "x" could be protected but not opened again.
    std::optional<std::string> unprotect(std::string_view value) override {
        if (!platform::isProtectedValue(value)) {
            return std::nullopt;
        }
        const auto payload = value.substr(platform::protectedPrefix.size());
        if (payload.starts_with('x')) {
            return std::nullopt;
        }
        return std::string(payload.rbegin(), payload.rend());
    }
};

// Waits with the event loop running, so work that a future hands back to this thread can still
// proceed. Returns false after five seconds.
template <typename T> bool waitForFuture(const QFuture<T>& future) {
    if (future.isFinished()) {
        return true;
    }
    QFutureWatcher<T> watcher;
    // The spy listens before setFuture(), or a future finishing in between could signal unheard.
    QSignalSpy finished(&watcher, &QFutureWatcherBase::finished);
    watcher.setFuture(future);
    return future.isFinished() || finished.wait(5000);
}

} // namespace

class TestStorage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // QTest runs init() and cleanup() around each test function, and around each row of a
    // data-driven one, so rows share neither files nor counters.
    void init();
    void cleanup();

    void sessionEndsTwoHoursAfterSignIn_data();
    void sessionEndsTwoHoursAfterSignIn();
    void secondStartReplacesTimer();
    void stopWithoutTimer();
    void endSession_data();
    void endSession();
    void deviceIdentifier_data();
    void deviceIdentifier();
    void hashOfUnknown();
    void initRestoresTheme_data();
    void initRestoresTheme();
    void authTokenRead_data();
    void authTokenRead();
    void authTokenRoundTrip();
    void authTokenWithoutProtection();
    void copyToClipboard();

private:
    // Waits until the session timer has read the clock at least twice more, so at least one
    // full tick has looked at the current time.
    bool waitForTicks();
    void configureWith(std::function<platform::MachineIdentifier()> machineIdentifier = {});

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<KeyValueStore> m_store;
    std::unique_ptr<MockClock> m_clock;
    // Shared with Storage, so a test can still switch protection off after configure() has taken
    // the dependencies.
    std::shared_ptr<FakeProtector> m_secrets;
    int m_signOutRequests = 0;
    int m_restarts = 0;
    QStringList m_clipboard;
};

void TestStorage::init() {
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_store = std::make_unique<KeyValueStore>(m_dir->path());
    m_store->open();
    m_clock = std::make_unique<MockClock>(signedInAt);
    m_secrets = std::make_shared<FakeProtector>();
    m_signOutRequests = 0;
    m_restarts = 0;
    m_clipboard.clear();
    configureWith();
}

// Storage was given a bare pointer to the store, so it is reset while the store still exists.
// Pending rewrites must succeed before the folder is removed.
void TestStorage::cleanup() {
    Storage::reset();
    if (m_store) {
        QVERIFY(m_store->waitForSaved());
    }
    m_store.reset();
    m_dir.reset();
}

void TestStorage::configureWith(std::function<platform::MachineIdentifier()> machineIdentifier) {
    Storage::Dependencies deps;
    deps.store = m_store.get();
    deps.clock = m_clock->function();
    deps.machineIdentifier = std::move(machineIdentifier);
    deps.secrets = m_secrets;
    deps.sendSignOutRequest = [this] { ++m_signOutRequests; };
    deps.restartAtLogin = [this] { ++m_restarts; };
    // Calls done at once, so a test can check the completion right after copyToClipboard()
    // returns.
    deps.clipboard = [this](const QString& text, std::function<void()> done) {
        m_clipboard.append(text);
        done();
    };
    deps.sessionTickIntervalMs = 1;
    Storage::configure(std::move(deps));
}

// Runs the event loop until the read count has grown by two, for example from 7 to 9. One read
// alone could belong to a tick that has not yet acted on the time; a second means that tick is
// over. If nothing reads the clock, it returns false after five seconds.
bool TestStorage::waitForTicks() {
    const int before = m_clock->reads();
    return QTest::qWaitFor([&] { return m_clock->reads() >= before + 2; }, 5000);
}

void TestStorage::sessionEndsTwoHoursAfterSignIn_data() {
    QTest::addColumn<qint64>("startedAt");
    QTest::addColumn<bool>("tokenStored");

    QTest::newRow("just signed in") << signedInAt << true;
    // Resuming does not extend a session: the timer starts with one hour left, and the expected
    // expiry is that of the first row.
    QTest::newRow("resumed an hour later") << signedInAt + oneHour << true;
    // Without a stored token (e.g. protection unavailable) expiry still signs out and restarts.
    QTest::newRow("no token stored") << signedInAt << false;
}

// Checks both sides of the limit: at exactly two hours the session goes on, one millisecond later
// it ends with one sign-out request and one restart.
void TestStorage::sessionEndsTwoHoursAfterSignIn() {
    QFETCH(qint64, startedAt);
    QFETCH(bool, tokenStored);

    Storage::store().write(u"keepLoggedIn"_s, true);
    if (tokenStored) {
        Storage::store().write(u"authToken"_s, u"token"_s);
    }
    Storage::store().write(u"authTokenSign"_s, signedInAt);
    Storage::store().save();
    QVERIFY(Storage::store().waitForSaved());

    m_clock->set(startedAt);
    Storage::startSessionTimer();
    QVERIFY(Storage::sessionTimerActive());
    QCOMPARE(Storage::sessionExpiry(), std::optional<qint64>(signedInAt + twoHours));

    m_clock->set(signedInAt + twoHours);
    QVERIFY(waitForTicks());
    QCOMPARE(m_signOutRequests, 0);
    QCOMPARE(m_restarts, 0);
    QVERIFY(Storage::sessionTimerActive());
    QCOMPARE(Storage::store().hasData(u"authTokenSign"_s), true);

    const QByteArray before = Storage::store().serialized();
    m_clock->set(signedInAt + twoHours + 1);
    QVERIFY(QTest::qWaitFor([&] { return m_restarts > 0; }, 5000));
    QCOMPARE(m_restarts, 1);
    QCOMPARE(m_signOutRequests, 1);
    QVERIFY(!Storage::sessionTimerActive());
    QVERIFY(!Storage::sessionExpiry());
    QVERIFY(Storage::store().hasData(u"keepLoggedIn"_s));
    QVERIFY(!Storage::store().hasData(u"authToken"_s));
    // With a token, it and the sign-in time are removed and the file is rewritten with the choice
    // alone. Without one, even authTokenSign stays.
    if (tokenStored) {
        QVERIFY(!Storage::store().hasData(u"authTokenSign"_s));
        QVERIFY(Storage::store().waitForSaved());
        QFile file(Storage::store().storeFilePath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray(R"({"keepLoggedIn":true})"));
    } else {
        QCOMPARE(Storage::store().serialized(), before);
    }
}

// A later sign-in needs a new start to count. The two expiries lie 1000 ms apart, at signedInAt +
// 7'200'000 and signedInAt + 7'201'000, so the clock can be placed between them.
void TestStorage::secondStartReplacesTimer() {
    Storage::store().write(u"authToken"_s, u"token"_s);
    Storage::store().write(u"authTokenSign"_s, signedInAt);
    Storage::startSessionTimer();

    const qint64 laterSignIn = signedInAt + 1000;
    Storage::store().write(u"authTokenSign"_s, laterSignIn);
    // The running timer keeps the expiry it was started with.
    QCOMPARE(Storage::sessionExpiry(), std::optional<qint64>(signedInAt + twoHours));
    Storage::startSessionTimer();
    QCOMPARE(Storage::sessionExpiry(), std::optional<qint64>(laterSignIn + twoHours));

    // Past the first expiry: a timer left over from the first start would sign out now.
    m_clock->set(signedInAt + twoHours + 1);
    // The clock is now 1 ms past the first expiry and 999 ms short of the second, so ticks must
    // pass without effect.
    QVERIFY(waitForTicks());
    QCOMPARE(m_signOutRequests, 0);
    QCOMPARE(m_restarts, 0);
    QVERIFY(Storage::sessionTimerActive());

    m_clock->set(laterSignIn + twoHours + 1);
    QVERIFY(QTest::qWaitFor([&] { return m_restarts > 0; }, 5000));
    QCOMPARE(m_signOutRequests, 1);
    QCOMPARE(m_restarts, 1);
    QVERIFY(!Storage::sessionTimerActive());
}

void TestStorage::stopWithoutTimer() {
    Storage::stopSessionTimer();
    QVERIFY(!Storage::sessionTimerActive());

    Storage::store().write(u"authTokenSign"_s, signedInAt);
    Storage::startSessionTimer();
    Storage::stopSessionTimer();
    Storage::stopSessionTimer();
    QVERIFY(!Storage::sessionTimerActive());
    QVERIFY(!Storage::sessionExpiry());

    // Without a sign-in time there is no expiry to keep, so nothing is started.
    Storage::store().remove(u"authTokenSign"_s);
    // Registered before the call that logs it; QTest fails the test if the warning does not come.
    QTest::ignoreMessage(QtWarningMsg, "Session timer not started: no sign-in time in the store");
    Storage::startSessionTimer();
    QVERIFY(!Storage::sessionTimerActive());
}

void TestStorage::endSession_data() {
    QTest::addColumn<bool>("tokenStored");
    QTest::newRow("a stored session") << true;
    // The sign-in time is written in this row too, since the timer needs it; what is absent is the
    // token.
    QTest::newRow("nothing stored but the choice") << false;
}

// Sign-out and expiry end a session the same way: timer stopped, token and sign-in time gone
// from memory and disk, user and vault lists gone from memory, the keep-me-signed-in choice kept.
void TestStorage::endSession() {
    QFETCH(bool, tokenStored);
    KeyValueStore& store = Storage::store();
    store.write(storeKeys::keepLoggedIn, true);
    store.write(storeKeys::authTokenSign, signedInAt);
    if (tokenStored) {
        Storage::setAuthToken(u"token-1"_s);
    }
    // Brings the setup to disk first, so that the spy below sees just the rewrites endSession()
    // causes.
    store.save();
    QVERIFY(store.waitForSaved());
    Storage::startSessionTimer();
    QVERIFY(Storage::sessionTimerActive());
    Storage::sessionToken = u"token-1"_s;
    Storage::userId = u"u-1"_s;
    Storage::userEmail = u"ada@example.org"_s;
    Storage::userCreatedAt = signedInAt;
    Storage::vaults.set(makeVaultList({std::make_shared<Vault>()}));
    Storage::vaultShares.set(makeSharedVaultList({std::make_shared<SharedVault>()}));
    QSignalSpy rewrites(&store, &KeyValueStore::rewriteFinished);

    Storage::endSession();

    // Nothing of the session is left in memory for the next screen to find.
    QVERIFY(!Storage::sessionToken);
    QVERIFY(!Storage::userId);
    QVERIFY(!Storage::userEmail);
    QVERIFY(!Storage::userCreatedAt);
    QVERIFY(Storage::vaults()->empty());
    QVERIFY(Storage::vaultShares()->empty());
    QVERIFY(!Storage::sessionTimerActive());
    QVERIFY(!store.hasData(storeKeys::authToken));
    QCOMPARE(store.read(storeKeys::keepLoggedIn), std::optional<bool>(true));
    QVERIFY(store.waitForSaved());
    QFile file(store.storeFilePath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray onDisk = file.readAll();
    // The closing quote matters: without it the search would also match "authTokenSign", which
    // stays in the file when no token was stored.
    QVERIFY(!onDisk.contains("\"authToken\""));
    QVERIFY(onDisk.contains("\"keepLoggedIn\":true"));
    if (tokenStored) {
        QVERIFY(!store.hasData(storeKeys::authTokenSign));
        QVERIFY(!onDisk.contains("\"authTokenSign\""));
        QCOMPARE(rewrites.size(), 1);
    } else {
        // No session to end on disk: the file is left alone.
        QCOMPARE(rewrites.size(), 0);
    }
}

void TestStorage::deviceIdentifier_data() {
    QTest::addColumn<QString>("identifier");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("expected");

    QTest::newRow("read from the machine") << u"4C4C4544-0042-3510-8057-B4C04F4E4C32"_s << QString()
                                           << u"4C4C4544-0042-3510-8057-B4C04F4E4C32"_s;
    QTest::newRow("command failed") << u"unknown"_s << u"command not found"_s << u"unknown"_s;
    QTest::newRow("error with an identifier") << u"ABC"_s << u"exit code 1"_s << u"unknown"_s;
    QTest::newRow("nothing read") << QString() << QString() << u"unknown"_s;
}

// Reads the identifier twice, directly and through Storage::init(), which hashes it into
// deviceHash. A failed read ends in the hash of "unknown" rather than in an empty hash.
void TestStorage::deviceIdentifier() {
    QFETCH(QString, identifier);
    QFETCH(QString, error);
    QFETCH(QString, expected);

    // Copies are captured, because Storage keeps the function until cleanup(), after these locals
    // are gone.
    configureWith([identifier, error] {
        return platform::MachineIdentifier{identifier.toStdString(), error.toStdString()};
    });
    if (!error.isEmpty()) {
        QTest::ignoreMessage(QtWarningMsg, qPrintable(u"Error getting device ID: "_s + error));
    }

    const QFuture<QString> id = Storage::getDeviceIdentifier();
    QVERIFY(waitForFuture(id));
    QCOMPARE(id.result(), expected);

    // init() reads the identifier again and logs the failure again; one ignoreMessage() call
    // covers one message.
    if (!error.isEmpty()) {
        QTest::ignoreMessage(QtWarningMsg, qPrintable(u"Error getting device ID: "_s + error));
    }
    const QFuture<void> done = Storage::init();
    QVERIFY(waitForFuture(done));
    QCOMPARE(Storage::deviceHash, Storage::hashDeviceId(expected));
}

// "ü" is the two bytes c3 bc in UTF-8 but the single byte fc in Latin-1, so its digest tells the
// two encodings apart, which "unknown" cannot do.
void TestStorage::hashOfUnknown() {
    // Computed independently: printf unknown | sha256sum
    QCOMPARE(Storage::hashDeviceId(u"unknown"_s),
             u"b23a6a8439c0dde5515893e7c90c1e3233b8616e634470f20dc4928bcf3609bc"_s);
    // UTF-8 bytes, not Latin-1: printf 'ü' | sha256sum
    QCOMPARE(Storage::hashDeviceId(u"ü"_s),
             u"607474ca475a9724d7360aba71a56d5df77e61350e3f724cfa1f46e857e2d85f"_s);
}

void TestStorage::initRestoresTheme_data() {
    QTest::addColumn<QByteArray>("storedValue");
    QTest::addColumn<bool>("expected");

    QTest::newRow("light chosen") << QByteArray("false") << false;
    QTest::newRow("dark chosen") << QByteArray("true") << true;
    QTest::newRow("nothing chosen") << QByteArray() << true;
}

void TestStorage::initRestoresTheme() {
    QFETCH(QByteArray, storedValue);
    QFETCH(bool, expected);

    configureWith([] { return platform::MachineIdentifier{"ID", ""}; });
    // The theme is static and the first row turns it off, so this also shows that it is dark again
    // between rows.
    QVERIFY(Storage::appThemeDarkMode.value());
    if (!storedValue.isEmpty()) {
        Storage::store().write(u"useDarkTheme"_s, storedValue == "true");
    }
    QList<bool> heard;
    Storage::appThemeDarkMode.addListener([&](bool dark) { heard.append(dark); });

    const QFuture<void> done = Storage::init();
    // Checked before waiting for done: the theme has to be in place as soon as init() returns,
    // while the device hash may come later.
    QCOMPARE(Storage::appThemeDarkMode.value(), expected);
    // Listeners hear only an actual change away from the initial dark theme.
    QCOMPARE(heard, expected ? QList<bool>{} : QList<bool>{false});
    QVERIFY(waitForFuture(done));
}

void TestStorage::authTokenRead_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("readable");

    const QString prefix = QString::fromLatin1(platform::protectedPrefix.data(),
                                               static_cast<qsizetype>(platform::protectedPrefix.size()));
    QTest::newRow("nothing stored") << QString() << QString() << false;
    QTest::newRow("plain token from an older run") << u"eyJhbGciOi.plain"_s << u"eyJhbGciOi.plain"_s << true;
    QTest::newRow("protected token") << prefix + u"cba"_s << u"abc"_s << true;
    QTest::newRow("protected token that does not open") << prefix + u"xyz"_s << QString() << false;
}

// A plain token is returned as stored and a protected one is opened. One that cannot be opened
// gives no value and must log a warning.
void TestStorage::authTokenRead() {
    QFETCH(QString, stored);
    QFETCH(QString, expected);
    QFETCH(bool, readable);

    if (!stored.isEmpty()) {
        Storage::store().write(u"authToken"_s, stored);
    }
    if (!readable && !stored.isEmpty()) {
        QTest::ignoreMessage(QtWarningMsg, "The stored session token cannot be opened on this account");
    }
    const auto token = Storage::authToken();
    QCOMPARE(token.has_value(), readable);
    if (readable) {
        QCOMPARE(*token, expected);
    }
}

// Goes through the protector both ways: in the store the token is the prefix plus
// "24-nekot-noisses", and authToken() turns it back.
void TestStorage::authTokenRoundTrip() {
    const QString token = u"session-token-42"_s;
    Storage::setAuthToken(token);

    const auto stored = Storage::store().readString(u"authToken"_s);
    QVERIFY(stored);
    QVERIFY(platform::isProtectedValue(stored->toStdString()));
    QVERIFY(!stored->contains(token));
    QCOMPARE(Storage::authToken(), std::optional<QString>(token));

    QVERIFY(Storage::store().waitForSaved());
    QFile file(Storage::store().storeFilePath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(!file.readAll().contains(token.toUtf8()));
}

// An older token is stored first, so the later check proves a removal and not mere absence.
void TestStorage::authTokenWithoutProtection() {
    Storage::setAuthToken(u"old-session"_s);
    QVERIFY(Storage::store().hasData(u"authToken"_s));

    m_secrets->available = false;
    QTest::ignoreMessage(QtWarningMsg, "Secret protection is unavailable; the session token is not stored");
    Storage::setAuthToken(u"new-session"_s);
    // Neither in clear nor an older session standing in for the new one.
    QVERIFY(!Storage::store().hasData(u"authToken"_s));
    QVERIFY(!Storage::authToken());
}

// An empty text does not reach the clipboard, yet its callback still runs, so a caller waiting for
// completion is not left hanging.
void TestStorage::copyToClipboard() {
    int completed = 0;
    Storage::copyToClipboard(QString(), [&] { ++completed; });
    QVERIFY(m_clipboard.isEmpty());
    QCOMPARE(completed, 1);

    Storage::copyToClipboard(u"hunter2"_s, [&] { ++completed; });
    QCOMPARE(m_clipboard, QStringList{u"hunter2"_s});
    QCOMPARE(completed, 2);
}

QTEST_GUILESS_MAIN(TestStorage)
#include "tst_storage.moc"
