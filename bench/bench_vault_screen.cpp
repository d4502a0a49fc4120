// The vault screen with a large vault: route "/vault" to the first frame that shows rows, one
// search keystroke to the frame that shows its result, a live "sync" carrying every entry (and
// how its cost grows with the vault), and the memory the open vault adds to the vault list.
// Run a Release build: bench_vault_screen [--entries N]
#include <algorithm>
#include <api.h>
#include <app_config.h>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <screens/view_vault_detail.h>
#include <shell/app_routes.h>
#include <shell/app_services.h>
#include <shell/app_style.h>
#include <storage.h>
#include <vault_events.h>
#include <vector>

Q_IMPORT_QML_PLUGIN(TessalyPlugin)

using namespace tessaly;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// This thread's time on a CPU: on a busy machine it leaves out the time other processes held
// the core, which the wall clock counts.
double threadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double rssMiB() {
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.value(1).toDouble() * 4096.0 / (1024.0 * 1024.0);
}

Json entryJson(int i, const std::string& suffix = {}) {
    const std::string n = std::to_string(i);
    return Json{{"id", "entry-" + n},
                {"name", "Login " + n + suffix},
                {"username", "user" + n + "@example.org"},
                {"password", "p4ssw0rd-" + n},
                {"url", "https://site" + n + ".example.com/login"},
                {"notes", "notes for entry " + n},
                {"createdAt", 1700000000000 + i}};
}

VaultPtr largeVault(int count) {
    Json vault{{"id", "v-large"},   {"ownerId", "user-1"},        {"name", "Large"},
               {"icon", "vpn_key"}, {"createdAt", 1700000000000}, {"passwordHash", ""},
               {"share", false},    {"entries", Json::array()}};
    for (int i = 0; i < count; ++i) {
        vault["entries"].push_back(entryJson(i));
    }
    return Vault::fromJson(vault);
}

Json syncOf(int count, const std::string& suffix) {
    Json data{{"name", "Large"}, {"share", false}, {"entries", Json::array()}};
    for (int i = 0; i < count; ++i) {
        data["entries"].push_back(entryJson(i, suffix));
    }
    return data;
}

// An item by name in the visual tree, where the page stack puts its pages.
QQuickItem* findItem(QQuickItem* item, const QString& name) {
    if (!item) {
        return nullptr;
    }
    if (item->objectName() == name) {
        return item;
    }
    for (QQuickItem* child : item->childItems()) {
        if (QQuickItem* found = findItem(child, name)) {
            return found;
        }
    }
    return nullptr;
}

double between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// When the window's frames start (its update request) and reach their synchronisation and the
// end of their drawing.
struct FrameClock : QObject {
    Clock::time_point frameStart, synced, rendered;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::UpdateRequest && frameStart == Clock::time_point{}) {
            frameStart = Clock::now();
        }
        return QObject::eventFilter(watched, event);
    }
};

// Spins the event loop until the window has shown a frame after `start`.
bool nextFrame(QQuickWindow& window, int& frames) {
    const int before = frames;
    window.requestUpdate();
    return QTest::qWaitFor([&] { return frames > before; }, 10'000);
}

// Route "/vault" until the window has drawn a frame with the rows. A function of its own so an
// instruction counter can count just this (valgrind --tool=callgrind
// --toggle-collect='*openVaultScreen*').
[[gnu::noinline]] bool openVaultScreen(QQuickWindow& window, int& frames, int count, QQuickItem*& list) {
    RouteHelper::goTo(QStringLiteral("/vault"), {{QStringLiteral("vaultUUID"), QStringLiteral("v-large")},
                                                 {QStringLiteral("sharedVault"), QStringLiteral("false")}});
    const bool rowsShown = QTest::qWaitFor(
        [&] {
            list = findItem(window.contentItem(), QStringLiteral("entryList"));
            return list && list->property("count").toInt() == count;
        },
        10'000);
    return rowsShown && nextFrame(window, frames);
}

} // namespace

int main(int argc, char* argv[]) {
    QGuiApplication app(argc, argv);
    useAppStyle();
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({QStringLiteral("entries"), QStringLiteral("Entries in the vault (default 10000)."),
                      QStringLiteral("N"), QStringLiteral("10000")});
    parser.addOption({QStringLiteral("repeat"),
                      QStringLiteral("Rounds of the keystrokes and of the on-screen sync (default 5); "
                                     "more rounds steady the medians and give a profiler enough to see."),
                      QStringLiteral("N"), QStringLiteral("5")});
    parser.addOption({QStringLiteral("no-series"), QStringLiteral("Skip the merge series (to profile the screen alone).")});
    parser.addOption({QStringLiteral("merge-only"),
                      QStringLiteral("Only merge one sync changing every one of --entries entries, no screen: "
                                     "for an instruction counter (valgrind --tool=callgrind "
                                     "--toggle-collect='tessaly::vaultEvents::apply*').")});
    parser.process(app);
    const int count = parser.value(QStringLiteral("entries")).toInt();
    const int rounds = std::max(1, parser.value(QStringLiteral("repeat")).toInt());
    if (parser.isSet(QStringLiteral("merge-only"))) {
        const VaultPtr vault = largeVault(count);
        vaultEvents::apply(*vault, QStringLiteral("sync"), syncOf(count, " (synced)"));
        std::printf("merged a sync of %d entries\n", count);
        return 0;
    }

    QTemporaryDir home;
    AppServices::Options options;
    options.documentsDir = home.path();
    options.machineIdentifier = [] { return platform::MachineIdentifier{"BENCH", {}}; };
    AppServices services(std::move(options));
    services.openStore();
    QString error;
    if (!services.loadTranslations(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    services.initApi();
    services.initStorageAndWait();
    AppServices::loadFonts();
    // No service: the vault's live channel just keeps trying in the background.
    AppConfig config;
    config.serviceBaseUrl = QStringLiteral("http://127.0.0.1:9");
    config.transportKey = QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
    AppConfig::setCurrent(config);
    Storage::userId = QStringLiteral("user-1");
    Storage::vaults.set(makeVaultList({largeVault(count)}));
    // The sign-in that fills the vault list goes over TLS, so an app that opens a vault has the
    // TLS library loaded already; without this the live channel's socket would load it here,
    // on the measured path, as no signed-in app does.
    QSslConfiguration::defaultConfiguration();

    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Tessaly/qml/shell/MyApp.qml")));
    auto* window =
        engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    if (!window) {
        return 1;
    }
    int frames = 0;
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [&frames] { ++frames; });
    RouteHelper::restartAt(QStringLiteral("/vaults"));
    QTest::qWait(1500);
    const double listRss = rssMiB();

    std::printf("vault with %d entries\n", count);
    const auto openStart = Clock::now();
    QQuickItem* list = nullptr;
    if (!openVaultScreen(*window, frames, count, list)) {
        std::fprintf(stderr, "the vault screen did not show its rows (list %s, count %d)\n",
                     list ? "found" : "missing", list ? list->property("count").toInt() : -1);
        return 1;
    }
    std::printf("  route /vault to the first frame with rows: %.1f ms (target <= 50)\n", msSince(openStart));
    QTest::qWait(1500);
    const double openRss = rssMiB();
    std::printf("  RSS: vault list %.1f MiB, vault open %.1f MiB, added %.1f MiB (target <= 40)\n", listRss,
                openRss, openRss - listRss);

    QQuickItem* search = findItem(window->contentItem(), QStringLiteral("entrySearchField"));
    // A change's cost on the user-interface thread: its own handling, then the frame that shows
    // it from the frame's start (the window's update request: layout, the view's delegates, the
    // scene's synchronisation) to its drawing. Frames come at the render loop's pace, so the
    // wait for the next one is reported apart: it is idle time, not work.
    FrameClock clock;
    window->installEventFilter(&clock);
    QObject::connect(window, &QQuickWindow::beforeSynchronizing, window, [&] { clock.synced = Clock::now(); },
                     Qt::DirectConnection);
    QObject::connect(window, &QQuickWindow::afterRendering, window, [&] { clock.rendered = Clock::now(); },
                     Qt::DirectConnection);
    std::vector<double> keystrokes, setTimes, layoutTimes, drawTimes, waits;
    for (int round = 0; round < rounds; ++round) {
        for (const QString& text :
             {QStringLiteral("l"), QStringLiteral("lo"), QStringLiteral("log"), QStringLiteral("logi"),
              QStringLiteral("login"), QStringLiteral("login "), QStringLiteral("login 1"),
              QStringLiteral("login 12"), QStringLiteral("login 1"), QStringLiteral("login "),
              QStringLiteral("site9"), QStringLiteral("")}) {
            const auto start = Clock::now();
            search->setProperty("text", text);
            const auto set = Clock::now();
            clock.frameStart = {};
            nextFrame(*window, frames);
            setTimes.push_back(between(start, set));
            layoutTimes.push_back(between(clock.frameStart, clock.synced));
            drawTimes.push_back(between(clock.synced, clock.rendered));
            keystrokes.push_back(setTimes.back() + layoutTimes.back() + drawTimes.back());
            waits.push_back(between(set, clock.frameStart));
        }
    }
    std::printf("  one search keystroke applied, through its frame: median %.2f ms, worst %.2f ms (target <= 8)\n",
                median(keystrokes), *std::max_element(keystrokes.begin(), keystrokes.end()));
    std::printf("    of which (medians): text set and rows filtered %.2f ms, frame laid out %.2f ms, "
                "frame drawn %.2f ms; idle wait for the frame %.2f ms\n",
                median(setTimes), median(layoutTimes), median(drawTimes), median(waits));

    // The open screen's own vault: every entry changes, so every row hears of it.
    QQuickItem* page = findItem(window->contentItem(), QStringLiteral("VaultDetailView"));
    auto* detail = page ? page->findChild<ViewVaultDetail*>(QStringLiteral("viewVaultDetail")) : nullptr;
    const VaultPtr shown = detail ? detail->vault() : nullptr;
    if (!shown) {
        return 1;
    }
    const Json sync = syncOf(count, " (synced)");
    const Json syncBack = syncOf(count, {});
    std::vector<double> syncs, syncCpu, syncFrames;
    for (int round = 0; round < rounds; ++round) {
        const double cpuBefore = threadCpuMs();
        const auto start = Clock::now();
        vaultEvents::apply(*shown, QStringLiteral("sync"), round % 2 ? syncBack : sync);
        // The rows changed in place are told to the view once the event is handled.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        syncs.push_back(msSince(start));
        syncCpu.push_back(threadCpuMs() - cpuBefore);
        clock.frameStart = {};
        nextFrame(*window, frames);
        syncFrames.push_back(between(clock.frameStart, clock.rendered));
    }
    std::printf("  \"sync\" carrying all %d entries onto the open screen: applied and told to the view "
                "%.2f ms (target <= 5; on the CPU %.2f ms), its frame %.2f ms (medians)\n",
                count, median(syncs), median(syncCpu), median(syncFrames));
    // The sync a channel gets when it (re)connects usually carries what the screen shows already.
    const Json& current = rounds % 2 ? sync : syncBack;
    std::vector<double> sameSyncs, sameCpu;
    for (int round = 0; round < rounds; ++round) {
        const double cpuBefore = threadCpuMs();
        const auto start = Clock::now();
        vaultEvents::apply(*shown, QStringLiteral("sync"), current);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        sameSyncs.push_back(msSince(start));
        sameCpu.push_back(threadCpuMs() - cpuBefore);
        nextFrame(*window, frames);
    }
    std::printf("  the same, every entry as shown already (a reconnect's sync): %.2f ms (on the CPU %.2f ms, "
                "medians)\n",
                median(sameSyncs), median(sameCpu));

    if (parser.isSet(QStringLiteral("no-series"))) {
        return 0;
    }
    std::printf("  sync merge alone (no screen), changing every entry:\n");
    for (const int n : {1'000, 2'000, 5'000, 10'000, 20'000, 50'000, 100'000}) {
        const VaultPtr vault = largeVault(n);
        // Alternating, so every run changes every entry.
        const Json changed = syncOf(n, " (synced)");
        const Json back = syncOf(n, {});
        std::vector<double> runs, cpu;
        for (int run = 0; run < 5; ++run) {
            const double cpuBefore = threadCpuMs();
            const auto t = Clock::now();
            vaultEvents::apply(*vault, QStringLiteral("sync"), run % 2 ? back : changed);
            runs.push_back(msSince(t));
            cpu.push_back(threadCpuMs() - cpuBefore);
        }
        std::printf("    %6d entries: %8.2f ms  (%.1f ns per entry; on the CPU %.2f ms, %.1f ns per entry)\n", n,
                    median(runs), median(runs) * 1e6 / n, median(cpu), median(cpu) * 1e6 / n);
    }
    return 0;
}
