#include "app_fixture.h"
#include "auth_test_support.h"
#include "http_peer.h"
#include "service_process.h"
#include "signed_in_window.h"

#include <api.h>
#include <api_endpoints.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <platform/process_hardening.h>
#include <QGuiApplication>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <live_channel.h>
#include <models/vault_entry_model.h>
#include <screens/entry_editor.h>
#include <screens/view_login.h>
#include <screens/view_vault_detail.h>
#include <shell/app_bar.h>
#include <shell/app_routes.h>
#include <shell/app_style.h>
#include <storage.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

Q_IMPORT_QML_PLUGIN(TessalyPlugin)

using namespace tessaly;
using namespace tessaly::test;
using namespace Qt::StringLiterals;

// After sign-out, the process's own memory must hold none of the vault's passwords, not the
// password a user typed into an entry and saved, not the account's password and not the session
// token. The needles must not be held anywhere else in this process, or the scan would find the
// test itself: the service runs as a child process, a second child (this program in seeding mode)
// makes the account and writes the entries, and the secrets are drawn at run time into a mapping
// of their own that the scan passes over. This process learns the vault's passwords only through
// the app's own sign-in, as the app does; the typed ones reach the app as typing would.

namespace {

constexpr int timeoutMs = 30'000;
constexpr int passwordCount = 3; // the vault's entries, one password each
constexpr int accountPasswordIndex = passwordCount;
constexpr int editedPasswordIndex = passwordCount + 1;
constexpr int secretCount = passwordCount + 2;
constexpr int passwordLength = 28; // "Mem-" and 24 hexadecimal digits
const QString accountEmail = u"memory@secrets.example"_s;
const char* const seedVariable = "TESSALY_SEED_VAULT_FILE";

// The service at `baseUrl`, its certificate trusted through the app's CA file when one is named.
void useServiceTrusting(const QString& baseUrl, const QString& key, const QString& caFile) {
    useService(baseUrl, key);
    AppConfig config = AppConfig::current();
    config.caCertificates = caFile;
    AppConfig::setCurrent(config);
}

// Pages of their own for the needles: excluded from the scan by address, wiped and unmapped
// at the end. Nothing reads a needle into another buffer: the scan compares in place.
class NeedleArena {
public:
    struct Needle {
        const char* bytes;
        std::size_t length;
        QString label;
        // Found while signed in: shows that the scan sees the app's own copies.
        bool heldWhileSignedIn;
    };

    NeedleArena() {
        void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        m_base = base == MAP_FAILED ? nullptr : static_cast<char*>(base);
    }
    ~NeedleArena() {
        if (m_base) {
            std::memset(m_base, 0, size);
            munmap(m_base, size);
        }
    }
    NeedleArena(const NeedleArena&) = delete;
    NeedleArena& operator=(const NeedleArena&) = delete;

    bool valid() const { return m_base != nullptr; }
    bool contains(quintptr from, quintptr to) const {
        const auto begin = reinterpret_cast<quintptr>(m_base);
        return from < begin + size && begin < to;
    }

    // Random passwords, "Mem-" and hexadecimal digits, in UTF-8 and UTF-16: the entries', the
    // account's, and one typed into an entry. The first entry's is replaced by the typed one,
    // and the account's is forgotten once it has signed in: neither is held while signed in.
    bool drawPasswords() {
        constexpr int randomBytes = (passwordLength - 4) / 2;
        char* random = take(secretCount * randomBytes);
        const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        const bool read = fd >= 0 && ::read(fd, random, secretCount * randomBytes) ==
                                         static_cast<ssize_t>(secretCount * randomBytes);
        if (fd >= 0) {
            ::close(fd);
        }
        if (!read) {
            return false;
        }
        for (int i = 0; i < secretCount; ++i) {
            char* text = take(passwordLength);
            std::memcpy(text, "Mem-", 4);
            for (int b = 0; b < randomBytes; ++b) {
                const auto byte = static_cast<unsigned char>(random[i * randomBytes + b]);
                text[4 + 2 * b] = "0123456789abcdef"[byte >> 4];
                text[5 + 2 * b] = "0123456789abcdef"[byte & 15];
            }
            m_passwords.push_back(text);
            const QString label = i == accountPasswordIndex  ? u"account password"_s
                                  : i == editedPasswordIndex ? u"typed entry password"_s
                                                             : u"password "_s + QString::number(i + 1);
            addBothForms(text, passwordLength, label, i != 0 && i != accountPasswordIndex);
        }
        std::memset(random, 0, secretCount * randomBytes);
        return true;
    }

    // A password as typing hands it to the app: a text of the app's own (this is its one copy).
    QString typed(int index) const { return QString::fromLatin1(m_passwords.at(index), passwordLength); }
    bool equals(const QString& text, int index) const {
        return text == QLatin1StringView(m_passwords.at(index), passwordLength);
    }

    // The token as the app holds it, copied from its UTF-16 buffer without another copy on the way.
    bool addToken(const QString& token) {
        const auto length = static_cast<std::size_t>(token.size());
        char* text = take(length);
        for (std::size_t i = 0; i < length; ++i) {
            const char16_t c = token.constData()[i].unicode();
            if (c >= 0x80) {
                return false; // tokens are ASCII; anything else would need a real encoder here
            }
            text[i] = static_cast<char>(c);
        }
        addBothForms(text, length, u"token"_s, true);
        return true;
    }

    // The passwords, one a line, written straight from the arena to a file for the seeder.
    bool writePasswords(const QString& path) const {
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            return false;
        }
        bool ok = true;
        for (const char* password : m_passwords) {
            ok = ok && ::write(fd, password, passwordLength) == passwordLength && ::write(fd, "\n", 1) == 1;
        }
        ::close(fd);
        return ok;
    }

    const std::vector<Needle>& needles() const { return m_needles; }
    std::size_t longest() const {
        std::size_t longest = 0;
        for (const Needle& needle : m_needles) {
            longest = std::max(longest, needle.length);
        }
        return longest;
    }

private:
    static constexpr std::size_t size = 1 << 16;

    char* take(std::size_t bytes) {
        char* at = m_base + m_used;
        m_used += bytes;
        Q_ASSERT(m_used <= size);
        return at;
    }

    void addBothForms(const char* utf8, std::size_t length, const QString& label, bool heldWhileSignedIn) {
        m_needles.push_back({utf8, length, label + u" (UTF-8)"_s, false});
        char* utf16 = take(2 * length);
        for (std::size_t i = 0; i < length; ++i) {
            utf16[2 * i] = utf8[i]; // little-endian, as QString holds it here
            utf16[2 * i + 1] = 0;
        }
        m_needles.push_back({utf16, 2 * length, label + u" (UTF-16)"_s, heldWhileSignedIn});
    }

    char* m_base = nullptr;
    std::size_t m_used = 0;
    std::vector<const char*> m_passwords;
    std::vector<Needle> m_needles;
};

// Like the platform's protection, the stored form does not hold the token in clear (the fixture's
// usual stand-in does, and the store's copies would be found).
class MaskingProtector : public platform::SecretProtector {
public:
    std::optional<std::string> protect(std::string_view plain) override {
        std::string masked(platform::protectedPrefix);
        for (const char c : plain) {
            masked += static_cast<char>(c ^ 0x1f);
        }
        return masked;
    }
    std::optional<std::string> unprotect(std::string_view value) override {
        const std::string_view prefix(platform::protectedPrefix);
        if (!value.starts_with(prefix)) {
            return std::nullopt;
        }
        std::string plain;
        for (const char c : value.substr(prefix.size())) {
            plain += static_cast<char>(c ^ 0x1f);
        }
        return plain;
    }
};

struct Hit {
    QString needle;
    quintptr address;
    QString mapping;
    QString before;
};

// Every place in this process's writable memory that holds a needle, the arena and the scan's
// own buffer excepted. Mappings that cannot be read are passed over, and so are mappings larger
// than any heap of this test: a sanitizer's shadow reserves terabytes that hold nothing of ours.
[[maybe_unused]] std::vector<Hit> scanOwnMemory(const NeedleArena& arena, QString* error) {
    constexpr std::size_t chunk = 1 << 20;
    constexpr quintptr largestMapping = quintptr(64) << 30;
    std::vector<Hit> hits;
    void* buffer = mmap(nullptr, chunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (buffer == MAP_FAILED) {
        *error = u"no scan buffer"_s;
        return hits;
    }
    auto* const scanBuffer = static_cast<char*>(buffer);
    const auto bufferBegin = reinterpret_cast<quintptr>(scanBuffer);
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    FILE* maps = std::fopen("/proc/self/maps", "re");
    if (mem < 0 || !maps) {
        *error = u"/proc/self/mem or /proc/self/maps cannot be opened"_s;
    }
    // Read whole before scanning: the scan's own allocations would change the list under it.
    std::vector<std::pair<std::pair<quintptr, quintptr>, QString>> regions;
    char line[4096];
    while (maps && std::fgets(line, sizeof line, maps)) {
        unsigned long from = 0, to = 0;
        char perms[5] = {};
        int pathAt = 0;
        if (std::sscanf(line, "%lx-%lx %4s %*s %*s %*s %n", &from, &to, perms, &pathAt) < 3) {
            continue;
        }
        if (perms[0] != 'r' || perms[1] != 'w' || to - from > largestMapping) {
            continue;
        }
        if (arena.contains(from, to) || (from < bufferBegin + chunk && bufferBegin < to)) {
            continue;
        }
        regions.push_back({{from, to}, QString::fromLocal8Bit(line + pathAt).trimmed()});
    }
    if (maps) {
        std::fclose(maps);
    }
    const std::size_t overlap = arena.longest() - 1;
    for (const auto& [range, name] : regions) {
        for (quintptr at = range.first; at < range.second;) {
            const std::size_t want = std::min<std::size_t>(chunk, range.second - at);
            const ssize_t got = pread(mem, scanBuffer, want, static_cast<off_t>(at));
            if (got <= 0) {
                break;
            }
            for (const NeedleArena::Needle& needle : arena.needles()) {
                const char* from = scanBuffer;
                const char* const end = scanBuffer + got;
                while (const void* found = memmem(from, static_cast<std::size_t>(end - from), needle.bytes,
                                                  needle.length)) {
                    const auto* place = static_cast<const char*>(found);
                    // What lies before it tells whose copy it is; the needle itself is not shown.
                    const char* const contextBegin = std::max<const char*>(scanBuffer, place - 64);
                    QString context;
                    for (const char* c = contextBegin; c < place; ++c) {
                        context += *c >= 0x20 && *c < 0x7f ? QChar::fromLatin1(*c) : u'.';
                    }
                    hits.push_back({needle.label, at + static_cast<quintptr>(place - scanBuffer), name, context});
                    from = place + 1;
                }
            }
            if (static_cast<std::size_t>(got) < want || at + static_cast<quintptr>(got) >= range.second) {
                break;
            }
            at += static_cast<quintptr>(got) - overlap;
        }
    }
    if (mem >= 0) {
        ::close(mem);
    }
    std::memset(scanBuffer, 0, chunk);
    munmap(scanBuffer, chunk);
    return hits;
}

[[maybe_unused]] QString describe(const std::vector<Hit>& hits) {
    QStringList lines;
    for (const Hit& hit : hits) {
        lines << hit.needle + u" at 0x"_s + QString::number(hit.address, 16) + u" in "_s +
                     (hit.mapping.isEmpty() ? u"[anonymous]"_s : hit.mapping) + u" after \""_s + hit.before +
                     u'"';
    }
    return lines.join(u'\n');
}

// Seeding mode: the account, a vault and one entry per password line of the file, made through
// the app's own client in a process of its own, so that this test process never holds them.
int seedVault() {
    QFile file(qEnvironmentVariable(seedVariable));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "seeder: the password file cannot be read\n");
        return 2;
    }
    QList<QByteArray> passwords = file.readAll().split('\n');
    if (passwords.size() <= accountPasswordIndex) {
        std::fprintf(stderr, "seeder: the password file is short\n");
        return 2;
    }
    const QString accountPassword = QString::fromUtf8(passwords.at(accountPasswordIndex));
    passwords.resize(passwordCount);
    useServiceTrusting(qEnvironmentVariable("TESSALY_SEED_BASE_URL"), qEnvironmentVariable("TESSALY_SEED_KEY"),
                       qEnvironmentVariable("TESSALY_SEED_CA"));
    Storage::deviceHash = Storage::hashDeviceId(u"TEST-MACHINE-UUID"_s);
    const APIResponse registered =
        awaitResponse(endpoints::registerAccount(accountEmail, accountPassword, accountPassword));
    const auto token = endpoints::tokenFromAnswer(registered.data);
    if (!token) {
        std::fprintf(stderr, "seeder: registration answered %d\n", registered.code);
        return 3;
    }
    Storage::sessionToken = token;
    if (awaitResponse(endpoints::createVault(u"Memory"_s, u"vpn_key"_s, QString())).code != 201) {
        std::fprintf(stderr, "seeder: the vault was not created\n");
        return 4;
    }
    const APIResponse vaults = awaitResponse(endpoints::fetchVaults());
    const auto lists = endpoints::VaultLists::fromAnswer(vaults.data);
    if (!lists || lists->vaults->size() != 1) {
        std::fprintf(stderr, "seeder: the vault list was not read\n");
        return 5;
    }
    const QString vaultId = lists->vaults->front()->id;
    int added = 0;
    for (const QByteArray& password : passwords) {
        if (password.isEmpty()) {
            continue;
        }
        ++added;
        const auto answer = awaitResponse(endpoints::addEntry(vaultId, u"Entry "_s + QString::number(added),
                                                              u"user"_s + QString::number(added),
                                                              QString::fromUtf8(password), {}, {}));
        if (answer.code != 201) {
            std::fprintf(stderr, "seeder: entry %d answered %d\n", added, answer.code);
            return 6;
        }
    }
    return added == passwordCount ? 0 : 7;
}

} // namespace

class TestSecretsAfterSignOut : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { useAppStyle(); }
    void signOutLeavesNoSecretInMemory_data();
    void signOutLeavesNoSecretInMemory();
    void realVaultScreenLeavesNoPasswordAfterSignOut();
};

// Over TLS the request heads that carry the token are encrypted on their way out: no copy of
// them may outlive the connection in the TLS layer either.
void TestSecretsAfterSignOut::signOutLeavesNoSecretInMemory_data() {
    QTest::addColumn<bool>("tls");
    QTest::newRow("plain") << false;
    QTest::newRow("tls") << true;
}

// The real screen, offscreen: an entry's password shown in clear in its panel, the panel closed
// with Esc, then sign-out from the top bar. The text field's copies of the shown password and
// the JavaScript strings the bindings made of it are the app's to overwrite after sign-out; the
// test collects nothing itself. No service: the vault is put in place as the sign-in would, and
// the live channel finds nobody to connect to.
void TestSecretsAfterSignOut::realVaultScreenLeavesNoPasswordAfterSignOut() {
#if defined(__SANITIZE_ADDRESS__)
    QSKIP("not run under AddressSanitizer: unverified with its allocator; the plain build runs it");
#else
    NeedleArena arena;
    QVERIFY(arena.valid());
    QVERIFY(arena.drawPasswords());
    AppFixture fixture;
    QVERIFY(fixture.start());
    pointServiceAtNothing();
    Storage::userId = u"user-1"_s;
    {
        auto vault = makeVault(u"v-1"_s, u"Private"_s);
        std::vector<VaultEntryPtr> entries;
        for (int i = 0; i < passwordCount; ++i) {
            entries.push_back(makeEntry(u"e"_s + QString::number(i), u"Entry "_s + QString::number(i),
                                        u"user"_s, {}, {}, arena.typed(i)));
        }
        vault->entries.set(makeEntryList(std::move(entries)));
        Storage::vaults.set(makeVaultList({vault}));
        Storage::vaultShares.set(makeSharedVaultList());
    }
    auto root = std::make_unique<RootWindow>();
    QVERIFY(root->load());
    RouteHelper::restartAt(u"/vaults"_s);
    QTRY_VERIFY(root->item(u"vaultCard_0_0"_s));
    root->click(root->item(u"vaultCard_0_0"_s));
    QTRY_VERIFY(root->item(u"entryRow_1"_s));
    root->click(root->item(u"entryRow_1"_s));
    QTRY_VERIFY(root->item(u"editPanel"_s));
    auto* field = root->item(u"editPanel_field_%1"_s.arg(int(EntryEditor::PasswordField)));
    QVERIFY(field);
    root->click(root->item(u"editPanel_passwordToggle"_s));
    QTRY_COMPARE(field->property("echoMode").toInt(), 0); // shown in clear
    QVERIFY(arena.equals(field->property("text").toString(), 1));
    QTest::keyClick(root->window, Qt::Key_Escape);
    QTRY_VERIFY(!root->item(u"editPanel"_s));

    QObject* bar = root->find(u"appBarController"_s, false);
    QVERIFY(bar);
    QVERIFY(QMetaObject::invokeMethod(bar, "logout"));
    QTRY_VERIFY_WITH_TIMEOUT(Storage::vaults()->empty(), timeoutMs);
    QTRY_VERIFY(!root->find(u"viewVaultDetail"_s, false));
    QTest::qWait(200);

    QString error;
    const std::vector<Hit> after = scanOwnMemory(arena, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY2(after.empty(), qPrintable(u"Found after sign-out:\n"_s + describe(after)));
#endif
}

void TestSecretsAfterSignOut::signOutLeavesNoSecretInMemory() {
#if defined(__SANITIZE_ADDRESS__)
    // Its allocator keeps freed blocks in quarantine rather than reusing them, so what the scan
    // finds there differs from the allocator the app ships with; not yet checked with it.
    QSKIP("not run under AddressSanitizer: unverified with its allocator; the plain build runs it");
#elif !defined(TESSALY_SERVICE_BINARY)
    QSKIP("the reference service is not built");
#else
    QFETCH(bool, tls);
    // As the app runs: the process is not dumpable. Its own memory must still be readable to it.
    std::string hardeningError;
    QVERIFY2(platform::disableCoreDumps(&hardeningError), hardeningError.c_str());
    QCOMPARE(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
    rlimit core{};
    QVERIFY(getrlimit(RLIMIT_CORE, &core) == 0);
    QCOMPARE(core.rlim_cur, rlim_t(0));

    NeedleArena arena;
    QVERIFY(arena.valid());
    QVERIFY(arena.drawPasswords());

    AppFixture fixture;
    QVERIFY(fixture.start());
    Storage::Dependencies dependencies = Storage::dependencies();
    dependencies.secrets = std::make_shared<MaskingProtector>();
    Storage::configure(std::move(dependencies));
    RecordingDelay delay;
    QTemporaryDir dir;
    const QString keyFile = dir.filePath(u"transport.key"_s);
    const QString key = ServiceProcess::writeTransportKey(keyFile);
    QStringList serviceArguments;
    QString caFile;
    if (tls) {
        QString pkiError;
        const std::optional<testing::TestPki> pki = testing::makeTestPki(dir.path(), &pkiError);
        QVERIFY2(pki, qPrintable(pkiError));
        serviceArguments << u"--tls-cert"_s << pki->serverCertificate << u"--tls-key"_s << pki->serverKey;
        caFile = pki->caCertificate;
    }
    ServiceProcess service(QStringLiteral(TESSALY_SERVICE_BINARY), dir.filePath(u"data"_s), keyFile);
    QVERIFY2(service.start(0, serviceArguments), service.output().constData());
    const QString baseUrl = (tls ? u"https://127.0.0.1:"_s : u"http://127.0.0.1:"_s) + QString::number(service.port());

    {
        const QString passwordFile = dir.filePath(u"passwords"_s);
        QVERIFY(arena.writePasswords(passwordFile));
        QProcess seeder;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(seedVariable), passwordFile);
        environment.insert(u"TESSALY_SEED_BASE_URL"_s, baseUrl);
        environment.insert(u"TESSALY_SEED_KEY"_s, key);
        environment.insert(u"TESSALY_SEED_CA"_s, caFile);
        seeder.setProcessEnvironment(environment);
        seeder.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        seeder.start(QCoreApplication::applicationFilePath(), QStringList());
        QVERIFY(seeder.waitForFinished(timeoutMs));
        QCOMPARE(seeder.exitStatus(), QProcess::NormalExit);
        QCOMPARE(seeder.exitCode(), 0);
        QVERIFY(QFile::remove(passwordFile));
    }
    useServiceTrusting(baseUrl, key, caFile);

    // Signed in through the login screen, which fetches both vault lists.
    {
        ViewAuthLogin login;
        login.setEmail(accountEmail);
        login.setPassword(arena.typed(accountPasswordIndex));
        login._login();
        QTRY_VERIFY_WITH_TIMEOUT(Storage::sessionTimerActive(), timeoutMs);
    }
    QVERIFY(Storage::sessionToken);
    QVERIFY(arena.addToken(*Storage::sessionToken));
    QCOMPARE(Storage::vaults()->size(), std::size_t(1));

    // The vault's screen: its rows and its editor, in which the first entry gets a typed password
    // and is saved, and the second is shown and closed. Its live channel connects with the token
    // in its handshake and takes the service's first event (the whole vault, passwords included).
    auto screen = std::make_unique<ViewVaultDetail>();
    screen->setVaultUUID(Storage::vaults()->front()->id);
    screen->start();
    WSController* channel = screen->liveChannel();
    QVERIFY(channel);
    int eventsSeen = 0;
    channel->handler = [&eventsSeen, screenHandler = channel->handler](const QString& event, const Json& data) {
        ++eventsSeen;
        if (screenHandler) {
            screenHandler(event, data);
        }
    };
    QTRY_VERIFY_WITH_TIMEOUT(eventsSeen >= 1, timeoutMs);
    QCOMPARE(channel->state(), WSController::State::Connected);
    VaultEntryModel& rows = *screen->entries();
    EntryEditor& editor = *screen->editor();
    QCOMPARE(rows.rowCount(), passwordCount);
    {
        const VaultEntryPtr edited = rows.entry(0);
        editor.showEntry(edited);
        editor.setPassword(arena.typed(editedPasswordIndex));
        editor._saveEntry();
        QTRY_VERIFY_WITH_TIMEOUT(editor.pendingCalls() == 0, timeoutMs);
        QVERIFY(!editor.editFormVisible());
        QVERIFY(arena.equals(edited->password(), editedPasswordIndex));
    }
    editor.showEntry(rows.entry(1));
    QVERIFY(!editor.password().isEmpty());
    editor.closeEditForm();

    // The scan finds what is there: every password and the token while signed in.
    QString error;
    std::vector<Hit> before = scanOwnMemory(arena, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    for (const NeedleArena::Needle& needle : arena.needles()) {
        if (needle.heldWhileSignedIn) {
            const bool found = std::any_of(before.begin(), before.end(),
                                           [&](const Hit& hit) { return hit.needle == needle.label; });
            QVERIFY2(found, qPrintable(needle.label + u" was not found while signed in"_s));
        }
    }
    before.clear();

    // Signed out from the top bar; the screen goes, as the page stack removes it.
    {
        DefaultAppBarController bar;
        bar.logout();
        QTRY_VERIFY_WITH_TIMEOUT(!Storage::sessionToken, timeoutMs);
    }
    screen.reset();
    // Let closing connections finish and their objects go.
    QTest::qWait(200);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    const std::vector<Hit> after = scanOwnMemory(arena, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY2(after.empty(), qPrintable(u"Found after sign-out:\n"_s + describe(after)));
    QVERIFY(service.stop());
#endif
}

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsSet(seedVariable)) {
        QCoreApplication app(argc, argv);
        return seedVault();
    }
    QGuiApplication app(argc, argv);
    TestSecretsAfterSignOut test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_secrets_after_sign_out.moc"
