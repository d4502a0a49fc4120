#include "shooter.h"

#include "stub_service.h"

#include <background/particle_field.h>
#include <memory>
#include <particle_field_seam.h>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHash>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTextStream>
#include <QTimer>
#include <random>
#include <shell/app_routes.h>
#include <shell/localization.h>
#include <shell/update_state.h>
#include <api.h>
#include <desktop_updater_controller.h>
#include <QTemporaryDir>
#include <storage.h>

namespace tessaly::screenshots {

namespace {

// Serves both as the signed-in user's address and as the one entered on the login screen.
const QString sampleEmail = QStringLiteral("ada.lovelace@example.org");

// One stream for the whole file, made at the first call.
QTextStream& err() {
    static QTextStream stream(stderr);
    return stream;
}

// Waits in an event loop of its own, so timers, bindings, drawing and network events of this
// thread go on. A plain sleep would stop the very things the callers are waiting for.
void pause(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Generous: the limit only matters when something is wrong, and the machine may be busy.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 20000) {
    // The condition is tested before the clock, so one that already holds returns at once, and one
    // that came true during the last pause still counts even if the limit has passed by then.
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs) {
            return false;
        }
        pause(10);
    }
    return true;
}

// findChild() looks at descendants and not at the object itself, hence the separate test of root.
// A null root is fine and finds nothing, which find() needs while no page is current.
QObject* findIn(QObject* root, const QString& name) {
    if (!root) {
        return nullptr;
    }
    if (root->objectName() == name) {
        return root;
    }
    return root->findChild<QObject*>(name);
}

// Builds a vault of the signed-in user: the ownerId is the user id that loadSampleData() stores.
VaultPtr ownVault(const QString& id, const QString& name, VaultIcon icon, bool locked, bool shared) {
    auto vault = std::make_shared<Vault>();
    vault->id = id;
    vault->ownerId = QStringLiteral("user-ada");
    vault->name.set(name);
    vault->icon = icon;
    // Any non-empty hash locks the card; nothing here checks it.
    vault->vaultPassword =
        locked ? QStringLiteral("$2b$10$abcdefghijklmnopqrstuu5Jq3p1Yc1Qk1nB7p0Tz9vJ1G8oXq1m") : QString();
    // A local time: the stored milliseconds depend on the machine's time zone, but read back as
    // local time they give the same day and hour on every machine.
    vault->createdAt = QDateTime(QDate(2024, 2, 1), QTime(9, 30)).toMSecsSinceEpoch();
    vault->share.set(shared);
    return vault;
}

// All sample entries share one password, and an empty url stands for an entry without a website.
VaultEntryPtr sampleEntry(const QString& id, const QString& name, const QString& username,
                          const QString& url) {
    auto entry = std::make_shared<VaultEntry>();
    entry->id = id;
    entry->name.set(name);
    entry->username.set(username);
    entry->password.set(QStringLiteral("correct horse battery staple"));
    entry->url.set(url);
    return entry;
}

// Builds a vault that belongs to someone else and was joined. Its shareId is the id with "share-"
// in front: "v-team" gives "share-v-team", the id under which the vault-info-shared screen opens
// it.
SharedVaultPtr sharedVault(const QString& id, const QString& name, VaultIcon icon, bool locked) {
    auto vault = std::make_shared<SharedVault>();
    vault->id = id;
    vault->shareId = QStringLiteral("share-") + id;
    vault->ownerId = QStringLiteral("user-grace");
    vault->name.set(name);
    vault->icon = icon;
    vault->vaultPassword =
        locked ? QStringLiteral("$2b$10$zyxwvutsrqponmlkjihgfeu5Jq3p1Yc1Qk1nB7p0Tz9vJ1G8oXq1m") : QString();
    vault->createdAt = QDateTime(QDate(2023, 11, 20), QTime(14, 0)).toMSecsSinceEpoch();
    vault->joinedAt = QDateTime(QDate(2024, 1, 8), QTime(18, 45)).toMSecsSinceEpoch();
    vault->share.set(true);
    return vault;
}

} // namespace

// Fills the app's global storage as if a user were signed in. The screens depend on these ids:
// v-work is the locked vault, v-family the shared one, and v-team the one joined from another
// user. Renaming one here means changing screens() too.
void loadSampleData() {
    Storage::userId = QStringLiteral("user-ada");
    Storage::userEmail = sampleEmail;
    Storage::userCreatedAt = QDateTime(QDate(2023, 3, 14), QTime(10, 15)).toMSecsSinceEpoch();
    Storage::sessionToken = QStringLiteral("screenshots-session");
    Storage::vaults.set(makeVaultList({
        ownVault(QStringLiteral("v-personal"), QStringLiteral("Personal"), VaultIcon::LockOutline, false,
                 false),
        ownVault(QStringLiteral("v-work"), QStringLiteral("Work"), VaultIcon::WorkOutline, true, false),
        ownVault(QStringLiteral("v-family"), QStringLiteral("Family"), VaultIcon::FavoriteBorder, false,
                 true),
        ownVault(QStringLiteral("v-shopping"), QStringLiteral("Online shopping"),
                 VaultIcon::ShoppingCartOutlined, false, false),
        ownVault(QStringLiteral("v-wifi"), QStringLiteral("Home network"), VaultIcon::WifiLock, false, false),
    }));
    // The entries go to the first vault of the list above, v-personal, so the order of that list
    // matters.
    Storage::vaults()->front()->entries.set(makeEntryList({
        sampleEntry(QStringLiteral("e-1"), QStringLiteral("Mail"), QStringLiteral("ada@example.org"),
                    QStringLiteral("https://mail.example.org")),
        sampleEntry(QStringLiteral("e-2"), QStringLiteral("Bank"), QStringLiteral("ada.l"),
                    QStringLiteral("https://bank.example.com")),
        sampleEntry(QStringLiteral("e-3"), QStringLiteral("Library card"), QStringLiteral("4711"), QString()),
        sampleEntry(QStringLiteral("e-4"), QStringLiteral("Cloud storage"), QStringLiteral("ada"),
                    QStringLiteral("https://cloud.example.net")),
    }));
    Storage::vaultShares.set(makeSharedVaultList({
        sharedVault(QStringLiteral("v-team"), QStringLiteral("Team Berlin"), VaultIcon::StarBorder, false),
        sharedVault(QStringLiteral("v-uni"), QStringLiteral("University"), VaultIcon::SchoolOutlined, true),
    }));
}

// Keeps references, so engine, window and stub must outlive the shooter. With the window as
// context the counter is raised in the window's thread, even when a render thread emits
// frameSwapped; settle() can therefore read m_frames without a lock.
Shooter::Shooter(QQmlApplicationEngine& engine, QQuickWindow& window, StubService& stub, QString outputDir)
    : m_engine(engine), m_window(window), m_stub(stub), m_outputDir(std::move(outputDir)) {
    QObject::connect(&m_window, &QQuickWindow::frameSwapped, &m_window, [this] { ++m_frames; });
}

Shooter::~Shooter() = default;

// The names offered in the help for --only. They repeat the names in screens(), which is the list
// that run() works through, so a new screen has to be added in both places.
QStringList Shooter::screenNames() {
    return {
        QStringLiteral("login"),
        QStringLiteral("login-busy"),
        QStringLiteral("login-email-error"),
        QStringLiteral("login-password-error"),
        QStringLiteral("login-update"),
        QStringLiteral("update-dialog"),
        QStringLiteral("update-dialog-downloading"),
        QStringLiteral("update-dialog-downloaded"),
        QStringLiteral("update-restart-warning"),
        QStringLiteral("register"),
        QStringLiteral("settings"),
        QStringLiteral("update-card"),
        QStringLiteral("update-card-notes"),
        QStringLiteral("update-card-downloading"),
        QStringLiteral("vaults"),
        QStringLiteral("vaults-menu"),
        QStringLiteral("vaults-menu-update"),
        QStringLiteral("vault"),
        QStringLiteral("vault-edit"),
        QStringLiteral("vault-add-search"),
        QStringLiteral("vault-add-choice"),
        QStringLiteral("vault-create"),
        QStringLiteral("vault-join"),
        QStringLiteral("vault-join-details"),
        QStringLiteral("vault-settings"),
        QStringLiteral("vault-delete"),
        QStringLiteral("vault-info"),
        QStringLiteral("vault-info-shared"),
        QStringLiteral("vault-share"),
        QStringLiteral("vault-share-error"),
    };
}

// Builds the list of screens with their show functions. Call it after m_language is set: the texts
// are chosen by the language at that moment, and german is captured by value because the functions
// run after this call has returned. Each function may count on the state that reset() leaves, and
// returns true when its screen is up.
QList<Shooter::Screen> Shooter::screens() {
    const bool german = m_language == QStringLiteral("DE");
    return {
        {QStringLiteral("login"),
         [this](QString* p) {
             return showAuthScreen(QStringLiteral("/auth/login"), QStringLiteral("LoginView"), p);
         }},
        {QStringLiteral("login-busy"),
         [this](QString* p) {
             // The stalled answer must be in place before the login starts. The empty target
             // passed below keeps showLoginAnswered() from replacing it.
             StubService::Answer stall;
             stall.stall = true;
             m_stub.setAnswer(stall);
             return showLoginAnswered({}, {}, {}, p);
         }},
        {QStringLiteral("login-email-error"),
         [this, german](QString* p) {
             return showLoginAnswered(
                 QStringLiteral("email"),
                 german ? QStringLiteral("Mit dieser E-Mail-Adresse ist kein Konto registriert.")
                        : QStringLiteral("No account is registered with this e-mail address."),
                 QStringLiteral("emailError"), p);
         }},
        {QStringLiteral("login-password-error"),
         [this, german](QString* p) {
             return showLoginAnswered(QStringLiteral("password"),
                                      german ? QStringLiteral("Das Passwort ist falsch.")
                                             : QStringLiteral("The password is wrong."),
                                      QStringLiteral("passwordError"), p);
         }},
        {QStringLiteral("login-update"),
         [this](QString* p) {
             // Set directly, without an updater behind it, and before the page is built, so the
             // page shows it from its first frame. The reset() before the next picture clears it.
             UpdateState::instance()->setAvailable(QStringLiteral("2.0.0"));
             return showAuthScreen(QStringLiteral("/auth/login"), QStringLiteral("LoginView"), p);
         }},
        {QStringLiteral("update-dialog"),
         [this](QString* p) { return showUpdateDialog(UpdateStage::Offered, p); }},
        {QStringLiteral("update-dialog-downloading"),
         [this](QString* p) { return showUpdateDialog(UpdateStage::Downloading, p); }},
        {QStringLiteral("update-dialog-downloaded"),
         [this](QString* p) { return showUpdateDialog(UpdateStage::Downloaded, p); }},
        {QStringLiteral("update-restart-warning"),
         [this](QString* p) {
             // Restart in the dialog brings up the warning; openPopup() just waits for that one
             // and does not open it itself.
             return showUpdateDialog(UpdateStage::Downloaded, p) &&
                    invoke(QStringLiteral("updateDialogRestart"), "clicked", -1, p) &&
                    openPopup(QStringLiteral("restartWarningDialog"), p);
         }},
        {QStringLiteral("register"),
         [this](QString* p) {
             return showAuthScreen(QStringLiteral("/auth/register"), QStringLiteral("RegisterView"), p);
         }},
        {QStringLiteral("settings"),
         [this](QString* p) {
             return showSignedInScreen(QStringLiteral("/settings"), QStringLiteral("SettingsView"), p);
         }},
        {QStringLiteral("update-card"),
         [this](QString* p) { return showUpdateCard(UpdateStage::Offered, p); }},
        {QStringLiteral("update-card-notes"),
         [this](QString* p) {
             return showUpdateCard(UpdateStage::Offered, p) &&
                    openPopup(QStringLiteral("updateCardNotesList"), p);
         }},
        {QStringLiteral("update-card-downloading"),
         [this](QString* p) { return showUpdateCard(UpdateStage::Downloading, p); }},
        {QStringLiteral("vaults"),
         [this](QString* p) {
             return showSignedInScreen(QStringLiteral("/vaults"), QStringLiteral("VaultsView"), p);
         }},
        {QStringLiteral("vaults-menu"),
         [this](QString* p) {
             // The menu is looked up by name, so the page has to be current before it is opened.
             return showSignedInScreen(QStringLiteral("/vaults"), QStringLiteral("VaultsView"), p) &&
                    openAccountMenu(p);
         }},
        {QStringLiteral("vaults-menu-update"),
         [this](QString* p) {
             UpdateState::instance()->setAvailable(QStringLiteral("2.0.0"));
             return showSignedInScreen(QStringLiteral("/vaults"), QStringLiteral("VaultsView"), p) &&
                    openAccountMenu(p);
         }},
        {QStringLiteral("vault"), [this](QString* p) { return showVault(p); }},
        {QStringLiteral("vault-edit"),
         [this](QString* p) {
             // The 1 is passed on as the argument of showEntry; the -1 in other calls means "no
             // argument".
             return showVault(p) && invoke(QStringLiteral("viewVaultDetail"), "showEntry", 1, p);
         }},
        {QStringLiteral("vault-add-search"),
         [this](QString* p) {
             if (!showVault(p)) {
                 return false;
             }
             // The search text is entered before the form opens, so the picture shows the add form
             // together with a filled search field.
             find(QStringLiteral("entrySearchField"))->setProperty("text", QStringLiteral("mail"));
             return invoke(QStringLiteral("viewVaultDetail"), "openAddForm", -1, p);
         }},
        {QStringLiteral("vault-add-choice"),
         [this](QString* p) {
             // Stops at the choice between creating and joining; openFromChooser() would go one
             // step further into a dialog.
             return showSignedInScreen(QStringLiteral("/vaults"), QStringLiteral("VaultsView"), p) &&
                    invoke(QStringLiteral("viewVaults"), "addVault", -1, p) &&
                    waitFor(QStringLiteral("joinVaultOption"), p);
         }},
        {QStringLiteral("vault-create"),
         [this, german](QString* p) {
             // Returns after the name field has become visible, so the fields filled below exist
             // by then.
             if (!openFromChooser(QStringLiteral("createVaultOption"), QStringLiteral("createVaultName"),
                                  p)) {
                 return false;
             }
             find(QStringLiteral("createVaultName"))
                 ->setProperty("text", german ? QStringLiteral("Zuhause") : QStringLiteral("Home"));
             find(QStringLiteral("createVaultPassword"))
                 ->setProperty("text", QStringLiteral("kitchen table"));
             find(QStringLiteral("createVaultController"))->setProperty("selectedIcon", 4);
             return true;
         }},
        {QStringLiteral("vault-join"),
         [this](QString* p) {
             // Join pressed with no code: the error under the field.
             return openFromChooser(QStringLiteral("joinVaultOption"), QStringLiteral("joinVaultCode"), p) &&
                    press(QStringLiteral("joinVaultJoin"), p);
         }},
        {QStringLiteral("vault-join-details"),
         [this](QString* p) {
             // The answer is set before Join is pressed, because the request goes out with that
             // press. It asks for a password of the user's own, and the last step waits for the
             // field where that is entered.
             StubService::Answer known;
             known.body = Json{{"own_password_required", true}, {"icon", "star_border"}};
             m_stub.setAnswer(known);
             if (!openFromChooser(QStringLiteral("joinVaultOption"), QStringLiteral("joinVaultCode"), p)) {
                 return false;
             }
             find(QStringLiteral("joinVaultCode"))
                 ->setProperty("text", QStringLiteral("3f2b8c1e-7d4a-4e59-9b6f-0a1c2d3e4f50"));
             return press(QStringLiteral("joinVaultJoin"), p) &&
                    waitFor(QStringLiteral("joinVaultOwnPassword"), p);
         }},
        {QStringLiteral("vault-settings"),
         [this](QString* p) {
             return showVault(p, QStringLiteral("v-work")) &&
                    openFromHeader(QStringLiteral("settingsButton"), QStringLiteral("vaultSettingsName"), p);
         }},
        {QStringLiteral("vault-delete"),
         [this](QString* p) {
             // Goes through the vault's settings, since the delete button is in that dialog, and
             // stops at the confirmation. Nothing is deleted, so the later screens still find
             // v-work.
             return showVault(p, QStringLiteral("v-work")) &&
                    openFromHeader(QStringLiteral("settingsButton"), QStringLiteral("vaultSettingsName"),
                                   p) &&
                    press(QStringLiteral("vaultSettingsDelete"), p) &&
                    waitFor(QStringLiteral("deleteVaultConfirm"), p);
         }},
        {QStringLiteral("vault-info"),
         [this](QString* p) {
             return showVault(p) &&
                    openFromHeader(QStringLiteral("infoButton"), QStringLiteral("vaultInfoIdentifier"), p);
         }},
        {QStringLiteral("vault-info-shared"),
         [this](QString* p) {
             // Joined vaults are addressed by their shareId, and the true marks the id as such for
             // the page. The wait is for vaultInfoJoined, the joining date.
             return showVault(p, QStringLiteral("share-v-team"), true) &&
                    openFromHeader(QStringLiteral("infoButton"), QStringLiteral("vaultInfoJoined"), p);
         }},
        {QStringLiteral("vault-share"),
         [this](QString* p) {
             // The code expires 9 * 60,000 + 42,500 = 582,500 ms after this line, that is in 9
             // minutes 42.5 seconds. The time is relative to now, so the code has not run out
             // whenever the pictures are made, but the seconds shown depend on how long the page
             // takes: after half a second the rest is below 9:42.
             StubService::Answer shared;
             shared.body = Json{{"share", true},
                                {"code",
                                 {{"value", "K7P2-Q9XW-4MZD"},
                                  {"expire", QDateTime::currentMSecsSinceEpoch() + 9 * 60'000 + 42'500}}}};
             m_stub.setAnswer(shared);
             return showVault(p, QStringLiteral("v-family")) &&
                    openFromHeader(QStringLiteral("shareButton"), QStringLiteral("vaultShareCountdown"), p);
         }},
        {QStringLiteral("vault-share-error"),
         [this, german](QString* p) {
             // The service refuses the first answer: the switch shows the record's flag, and
             // the message line says why.
             StubService::Answer refusal;
             refusal.status = 429;
             refusal.body = Json{{"message", german ? "Zu viele Anfragen. Bitte warten Sie einen Moment."
                                                    : "Too many requests. Please wait a moment."}};
             m_stub.setAnswer(refusal);
             return showVault(p, QStringLiteral("v-family")) &&
                    openFromHeader(QStringLiteral("shareButton"), QStringLiteral("vaultShareMessage"), p);
         }},
    };
}

// Triggers the button's clicked signal by name. No mouse event is sent, so neither position nor
// hover plays a part. The handlers run before this returns, but what they start may take longer,
// so callers follow up with waitFor().
bool Shooter::press(const QString& object, QString* problem) {
    QObject* target = find(object);
    if (!target || !QMetaObject::invokeMethod(target, "clicked")) {
        *problem = QStringLiteral("could not press ") + object;
        return false;
    }
    return true;
}

// Looks the object up again in every round, because it may not exist yet or may be replaced while
// the page loads. Visible includes the visibility of its parents but says nothing of a running
// transition. Objects that are not items, such as controllers, never satisfy it.
bool Shooter::waitFor(const QString& object, QString* problem) {
    if (!waitUntil([&] {
            auto* item = qobject_cast<QQuickItem*>(find(object));
            return item && item->isVisible();
        })) {
        *problem = QStringLiteral("nothing named ") + object + QStringLiteral(" came up");
        return false;
    }
    return true;
}

// Opens the vault list, then the chooser, then the dialog behind the given option. The && chain
// stops at the first step that fails, so problem keeps that step's message.
bool Shooter::openFromChooser(const QString& option, const QString& dialogItem, QString* problem) {
    return showSignedInScreen(QStringLiteral("/vaults"), QStringLiteral("VaultsView"), problem) &&
           invoke(QStringLiteral("viewVaults"), "addVault", -1, problem) && waitFor(option, problem) &&
           press(option, problem) && waitFor(dialogItem, problem);
}

// The caller must have a vault page open; the button is one in its header.
bool Shooter::openFromHeader(const QString& button, const QString& dialogItem, QString* problem) {
    return press(button, problem) && waitFor(dialogItem, problem);
}

// Opens the vault list first and goes to the vault from there, so each vault screen starts from
// the same navigation history. Route parameters are texts, hence "true" and "false".
bool Shooter::showVault(QString* problem, const QString& vaultUUID, bool shared) {
    if (!showSignedInScreen(QStringLiteral("/vaults"), QStringLiteral("VaultsView"), problem)) {
        return false;
    }
    RouteHelper::goTo(
        QStringLiteral("/vault"),
        {{QStringLiteral("vaultUUID"), vaultUUID},
         {QStringLiteral("sharedVault"), shared ? QStringLiteral("true") : QStringLiteral("false")}});
    return waitForPage(QStringLiteral("VaultDetailView"), problem);
}

// Calls a method of a named object on the screen, with one int argument unless it is negative.
bool Shooter::invoke(const QString& object, const char* method, int argument, QString* problem) {
    // invokeMethod() returns false for an unknown method as well as for arguments that do not fit,
    // so a method renamed in QML shows up as a problem and not as a wrong picture. A negative
    // number cannot be passed, since it stands for a call without arguments.
    QObject* target = find(object);
    const bool ok =
        target && (argument < 0 ? QMetaObject::invokeMethod(target, method)
                                : QMetaObject::invokeMethod(target, method, Q_ARG(int, argument)));
    if (!ok) {
        *problem = QStringLiteral("could not call %1 on %2").arg(QLatin1String(method), object);
    }
    return ok;
}

// Makes the pictures and returns how many failed; a failure is reported and the run goes on. With
// an empty list that is 2 themes * 2 languages * 30 screens = 120 files, named like
// vault-edit-dark-en.png. An --only name that matches no screen selects nothing.
int Shooter::run(const QStringList& only) {
    QDir().mkpath(m_outputDir);
    int failed = 0;
    for (const bool dark : {true, false}) {
        Storage::appThemeDarkMode.set(dark);
        for (const QString& language : {QStringLiteral("EN"), QStringLiteral("DE")}) {
            // Set before screens() is called below, which picks its German or English texts by it.
            m_language = language;
            Localization::instance()->chooseLanguageCode(language);
            for (const Screen& screen : screens()) {
                if (!only.isEmpty() && !only.contains(screen.name)) {
                    continue;
                }
                const QString file = screen.name +
                                     (dark ? QStringLiteral("-dark-") : QStringLiteral("-light-")) +
                                     language.toLower() + QStringLiteral(".png");
                // Done before each picture rather than after it, so a screen that failed halfway
                // cannot hand its answer or its update to the next one.
                reset();
                QString problem;
                const bool shown = screen.show(&problem);
                if (shown) {
                    settle();
                }
                // Either step fills problem when it fails, so the message below has a reason in
                // both cases.
                if (!shown || !shoot(file, &problem)) {
                    err() << file << ": " << problem << Qt::endl;
                    ++failed;
                } else {
                    QTextStream(stdout) << file << Qt::endl;
                }
            }
        }
    }
    reset();
    return failed;
}

// The order matters: UpdateState is attached to the controller by a plain pointer and lets go
// first, then the controller is destroyed, and after it the folder that it uses as the application
// folder.
void Shooter::reset() {
    UpdateState::instance()->reset();
    m_updater.reset();
    m_installation.reset();
    m_stub.clearFiles();
    m_stub.setAnswer({});
}

bool Shooter::offerUpdate(UpdateStage stage, QString* problem) {
    // An installation at version 1 and version 2.0.0 with a changed program and a new library,
    // published on the stand-in host; the library never arrives while "downloading".
    m_installation = std::make_unique<QTemporaryDir>();
    // The size counts below: the wait for the downloading stage ends at this number of bytes, so
    // the two must be changed together.
    const QByteArray program(1'600'000, 'p');
    const QByteArray library(900'000, 'l');
    const QString base = m_stub.baseUrl();
    const Json archive{
        {"appName", "Tessaly"},
        {"description", "releases"},
        {"items",
         {{{"version", "2.0.0"},
           {"shortVersion", 2},
           {"changes",
            {{{"type", "feature"}, {"message", m_language == QStringLiteral("DE") ? "Tresore teilen per Link"
                                                                                  : "Share vaults by link"}},
             {{"type", "fix"}, {"message", m_language == QStringLiteral("DE") ? "Schnellere Suche"
                                                                             : "Faster search"}}}},
           {"date", "2026-12-01"},
           {"mandatory", false},
           {"url", (base + QStringLiteral("/v2")).toStdString()},
           {"platform", updatePlatform().toStdString()}}}}};
    // The paths in the list use "\" while the host serves the file under "/": "lib\core.so" is
    // fetched as /v2/lib/core.so. Digest and length are taken from the same bytes that are served,
    // so the download matches its list.
    const Json hashes{{{"path", "tessaly"}, {"calculatedHash", fileDigest(program).toStdString()}, {"length", program.size()}},
                      {{"path", "lib\\core.so"}, {"calculatedHash", fileDigest(library).toStdString()}, {"length", library.size()}}};
    m_stub.setFile("/apps/tessaly/app-archive.json", QByteArray::fromStdString(archive.dump()));
    m_stub.setFile("/v2/hashes.json", QByteArray::fromStdString(hashes.dump()));
    m_stub.setFile("/v2/tessaly", program);
    // The last argument holds the library back. In the downloading stage the program arrives in
    // full and the library does not, which keeps the progress at the same place for the picture.
    m_stub.setFile("/v2/lib/core.so", library, stage == UpdateStage::Downloading);

    // The installed number 1 is lower than the shortVersion 2 of the offered item, which makes it
    // an update.
    DesktopUpdaterController::Settings settings;
    settings.archiveUrl = base + QStringLiteral("/apps/tessaly/app-archive.json");
    settings.appDir = m_installation->path();
    settings.installedVersion = 1;
    m_updater = std::make_unique<DesktopUpdaterController>(settings, API::getDesktopUpdateLocalization());
    UpdateState::instance()->attach(m_updater.get());
    bool finished = false;
    // Connected before check() is called, so a result that comes at once is not missed.
    QObject::connect(m_updater.get(), &DesktopUpdaterController::checkFinished, m_updater.get(),
                     [&finished] { finished = true; });
    m_updater->check();
    // A finished check alone is not enough: it also ends when there is nothing new or the list
    // could not be used, so the offer itself is tested too.
    if (!waitUntil([&finished] { return finished; }) || !m_updater->updateAvailable()) {
        *problem = QStringLiteral("the stand-in host's update was not offered");
        return false;
    }
    if (stage == UpdateStage::Offered) {
        return true;
    }
    m_updater->download();
    // 1,600,000 bytes are 1562.5 KB of 1024 bytes. The first wait ends when that much has arrived,
    // which is the whole program while the library is held back. The second one waits for both
    // files.
    const bool reached = stage == UpdateStage::Downloading
                             ? waitUntil([this] { return m_updater->receivedKb() * 1024 >= 1'600'000; })
                             : waitUntil([this] { return m_updater->downloaded(); });
    if (!reached) {
        *problem = QStringLiteral("the download did not reach the expected stage");
    }
    return reached;
}

// The update is offered before the login page opens, and the dialog is shown after that, so it
// lies over a finished page with its particles at rest.
bool Shooter::showUpdateDialog(UpdateStage stage, QString* problem) {
    return offerUpdate(stage, problem) &&
           showAuthScreen(QStringLiteral("/auth/login"), QStringLiteral("LoginView"), problem) &&
           openPopup(QStringLiteral("updateDialog"), problem);
}

// The card is a part of the settings page, so no popup has to be opened here.
bool Shooter::showUpdateCard(UpdateStage stage, QString* problem) {
    return offerUpdate(stage, problem) &&
           showSignedInScreen(QStringLiteral("/settings"), QStringLiteral("SettingsView"), problem);
}

// Popups come up in three ways: the update dialog through UpdateState, the restart warning through
// the button pressed before, where this only waits, and others through their own open(). A popup
// that does not exist yet is not opened but still waited for.
bool Shooter::openPopup(const QString& name, QString* problem) {
    if (name == QStringLiteral("updateDialog")) {
        UpdateState::instance()->showUpdateDialog();
    } else if (QObject* popup = find(name); popup && name != QStringLiteral("restartWarningDialog")) {
        QMetaObject::invokeMethod(popup, "open");
    }
    QObject* popup = nullptr;
    // opened turns true when the enter transition is over, so the picture does not catch the popup
    // half faded in. The lookup is repeated because the popup may be created on demand.
    if (!waitUntil([&] {
            popup = find(name);
            return popup && popup->property("opened").toBool();
        })) {
        *problem = QStringLiteral("the popup ") + name + QStringLiteral(" did not open");
        return false;
    }
    return true;
}

// For the pages shown before sign-in, which have the moving particles in the background. They can
// be frozen once the page is current, as they are looked up inside it.
bool Shooter::showAuthScreen(const QString& route, const QString& page, QString* problem) {
    RouteHelper::restartAt(route);
    if (!waitForPage(page, problem)) {
        return false;
    }
    freezeParticles();
    return true;
}

// The same as showAuthScreen() without the freezing of particles.
bool Shooter::showSignedInScreen(const QString& route, const QString& page, QString* problem) {
    RouteHelper::restartAt(route);
    return waitForPage(page, problem);
}

// An empty target leaves the request unanswered: the screen stays busy.
bool Shooter::showLoginAnswered(const QString& target, const QString& message, const QString& errorProperty,
                                QString* problem) {
    // The answer must be in place before _login() sends the request. Without a target the answer
    // set by the caller stays, as login-busy needs it.
    if (!target.isEmpty()) {
        StubService::Answer refusal;
        refusal.status = 401;
        refusal.body = Json{{"target", target.toStdString()}, {"message", message.toStdString()}};
        m_stub.setAnswer(refusal);
    }
    if (!showAuthScreen(QStringLiteral("/auth/login"), QStringLiteral("LoginView"), problem)) {
        return false;
    }
    QObject* controller = find(QStringLiteral("loginController"));
    if (!controller) {
        *problem = QStringLiteral("no object named loginController on the login screen");
        return false;
    }
    // The fields are filled through the controller and _login() is called on it directly, so no
    // typing or clicking is simulated.
    controller->setProperty("email", sampleEmail);
    controller->setProperty("password", QStringLiteral("not-my-password"));
    // Counted before the login starts. Taken afterwards, the number could already include the
    // request, and the wait below would not end.
    const int before = m_stub.requestCount();
    if (!QMetaObject::invokeMethod(controller, "_login")) {
        *problem = QStringLiteral("loginController has no _login()");
        return false;
    }
    if (!waitUntil([&] { return m_stub.requestCount() > before; })) {
        *problem =
            QStringLiteral("the login request never reached the stand-in service (%1 connections, busy %2)")
                .arg(m_stub.connectionCount())
                .arg(controller->property("busy").toBool());
        return false;
    }
    if (target.isEmpty()) {
        if (!waitUntil([&] { return controller->property("busy").toBool(); })) {
            *problem = QStringLiteral("the login screen did not turn busy");
            return false;
        }
        return true;
    }
    // Waits for the message and for the end of the busy state: the two are separate properties,
    // and a picture between their changes would show the error with the screen still busy.
    if (!waitUntil([&] {
            return controller->property(errorProperty.toLatin1().constData()).toString() == message &&
                   !controller->property("busy").toBool();
        })) {
        *problem = QStringLiteral("the refusal did not show as ") + errorProperty;
        return false;
    }
    return true;
}

bool Shooter::openAccountMenu(QString* problem) {
    QObject* menu = find(QStringLiteral("accountMenu"));
    if (!menu) {
        *problem = QStringLiteral("no object named accountMenu");
        return false;
    }
    QMetaObject::invokeMethod(menu, "open");
    // Past the opening transition, so the menu is drawn at rest.
    if (!waitUntil([menu] { return menu->property("opened").toBool(); })) {
        *problem = QStringLiteral("the account menu did not open");
        return false;
    }
    return true;
}

// Compares the objectName of the page on top of the stack. The current page is asked for anew in
// each round, since a route change replaces it, and once more for the message, which names the
// page found instead.
bool Shooter::waitForPage(const QString& page, QString* problem) {
    if (!waitUntil([&] {
            QQuickItem* current = currentPage();
            return current && current->objectName() == page;
        })) {
        QQuickItem* current = currentPage();
        *problem = QStringLiteral("expected the page ") + page + QStringLiteral(", found ") +
                   (current ? current->objectName() : QStringLiteral("none"));
        return false;
    }
    return true;
}

// Null when the window has no pageStack or the stack is empty, as can happen during loading; the
// callers here allow for that.
QQuickItem* Shooter::currentPage() const {
    QObject* stack = m_window.findChild<QObject*>(QStringLiteral("pageStack"));
    return stack ? stack->property("currentItem").value<QQuickItem*>() : nullptr;
}

// The current page comes first, so an object of the same name elsewhere in the window, for
// instance on a covered page, does not win. The search of the whole window then finds things that
// are not children of the page, such as dialogs.
QObject* Shooter::find(const QString& name) const {
    if (QObject* found = findIn(currentPage(), name)) {
        return found;
    }
    return findIn(&m_window, name);
}

// The same particles in every picture of a screen, standing still, so runs can be compared.
void Shooter::freezeParticles() {
    QQuickItem* page = currentPage();
    // Pages without particles are left alone, and so is a field without a size, which has no area
    // to fill.
    auto* field = page ? page->findChild<ParticleField*>() : nullptr;
    if (!field || field->width() <= 0 || field->height() <= 0) {
        return;
    }
    // A clock that stays at 0 means that no time passes between two frames, so the particles do
    // not move.
    ParticleFieldSeam::setClock(*field, [] { return qint64(0); });
    // The generator is shared because the function object may be copied: with a generator of its
    // own, each copy would start the same sequence again. The fixed seed gives the same numbers at
    // every call. The distribution is not laid down by the C++ standard, so pictures made with
    // different standard libraries may differ.
    auto engine = std::make_shared<std::mt19937_64>(20240611);
    ParticleFieldSeam::system(*field) =
        ParticleSystem([engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); });
    // Must follow the assignment, which replaces the whole system including its particles. The
    // positions depend on the size, so pictures match for windows of the same size.
    ParticleFieldSeam::system(*field).populate(field->width(), field->height());
    field->update();
}

void Shooter::settle(int ms) {
    // Bindings, layouts and images finish in the event loop; then two more frames.
    pause(ms);
    // Read after the pause, so frames drawn during it do not count. With m_frames at 40 the wait
    // ends at 42. The result is not used: a window that draws fewer frames costs a second, and the
    // picture is taken all the same.
    const int target = m_frames + 2;
    m_window.requestUpdate();
    waitUntil([&] { return m_frames >= target; }, 1000);
}

// Replaces an older picture of the same name. The folder must exist, which run() sees to.
bool Shooter::shoot(const QString& file, QString* problem) {
    const QImage image = m_window.grabWindow();
    if (image.isNull()) {
        *problem = QStringLiteral("the window could not be grabbed");
        return false;
    }
    if (!image.save(QDir(m_outputDir).filePath(file), "PNG")) {
        *problem = QStringLiteral("could not write the PNG");
        return false;
    }
    return true;
}

int verifyScreenshots(const QString& dir, const QStringList& files) {
    int failed = 0;
    for (const QString& file : files) {
        const QImage image = QImage(QDir(dir).filePath(file));
        QString problem;
        if (image.isNull()) {
            problem = QStringLiteral("missing or not a PNG");
        } else if (image.width() < 1600 || image.height() < 1200) {
            problem = QStringLiteral("smaller than the window's minimum of 1600 x 1200");
        } else {
            // A screen that failed to load leaves the window's flat background: few colours,
            // nearly all pixels the same.
            QHash<QRgb, qsizetype> counts;
            // Every second pixel of every second row is enough and saves three quarters of the
            // work: a picture of 1600 x 1200 gives 800 * 600 = 480,000 samples.
            for (int y = 0; y < image.height(); y += 2) {
                for (int x = 0; x < image.width(); x += 2) {
                    // Sets the alpha bits, so pixels that differ in transparency alone count as
                    // one colour.
                    ++counts[image.pixel(x, y) | 0xff000000u];
                }
            }
            qsizetype most = 0;
            qsizetype total = 0;
            for (const qsizetype count : counts) {
                most = std::max(most, count);
                total += count;
            }
            // Of 480,000 samples the most frequent colour may take up to 470,400. The test for at
            // least 16 colours also catches a picture with a few large flat areas, none of which
            // reaches 98 percent.
            if (counts.size() < 16 || most > total * 98 / 100) {
                problem = QStringLiteral("nearly one flat colour (%1 colours)").arg(counts.size());
            }
        }
        if (!problem.isEmpty()) {
            err() << file << ": " << problem << Qt::endl;
            ++failed;
        }
    }
    return failed;
}

} // namespace tessaly::screenshots
