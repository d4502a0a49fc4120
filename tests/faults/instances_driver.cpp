#include "fault_driver.h"
#include "service_calls.h"

#include <core/api_endpoints.h>
#include <core/live_channel.h>
#include <core/storage.h>
#include <algorithm>
#include <memory>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QSet>
#include <vector>

using namespace std::chrono_literals;

namespace tessaly::faults {

namespace {

// One live channel of the vault and what reached it. A channel is never reopened: once closed
// it is out of the count, so "stayed open" means open from before the first change to the end.
struct Channel {
    QString instance; // "a" or "b"
    std::unique_ptr<WSController> controller;
    bool opened = false;
    bool closed = false;
    int syncs = 0;
    QStringList added;       // ids of entry-add events, in arrival order
    QSet<QString> inSyncs;   // ids held by a sync after the first
};

void openChannels(std::vector<std::unique_ptr<Channel>>& channels, QObject& owner, const QString& instance,
                  int count, const QString& vaultId) {
    for (int i = 0; i < count; ++i) {
        auto channel = std::make_unique<Channel>();
        Channel* c = channel.get();
        c->instance = instance;
        c->controller = std::make_unique<WSController>(&owner, WSController::vaultPath(vaultId));
        QObject::connect(c->controller.get(), &WSController::channelOpened, &owner, [c] { c->opened = true; });
        // No reconnect: a channel on the killed instance would come back through the other one
        // with a new sync, and then it did not stay open.
        QObject::connect(c->controller.get(), &WSController::channelClosed, &owner, [c] {
            c->closed = true;
            c->controller->ownerRemoved();
        });
        c->controller->handler = [c](const QString& event, const Json& data) {
            if (event == QLatin1String("entry-add")) {
                c->added << text(data, "id");
            } else if (event == QLatin1String("sync")) {
                if (c->syncs++ > 0 && data.contains("entries") && data["entries"].is_array()) {
                    for (const Json& entry : data["entries"]) {
                        c->inSyncs.insert(text(entry, "id"));
                    }
                }
            }
        };
        c->controller->connect();
        channels.push_back(std::move(channel));
    }
}

} // namespace

// Two instances on one database: live channels on both, entry additions sent through both in
// turn, one instance killed (by the campaign) meanwhile, the rest sent through the other. Every
// change with a 2xx answer must reach every channel that stayed open, once and in order.
int runInstances(const QStringList& arguments) {
    const auto options = parseOptions(arguments);
    for (const char* name : {"--port-a", "--port-b", "--key-file", "--work", "--changes", "--channels"}) {
        if (!options.contains(QLatin1String(name))) {
            return 2;
        }
    }
    const QString work = options.at(QStringLiteral("--work"));
    const QString keyFile = options.at(QStringLiteral("--key-file"));
    const quint16 portA = options.at(QStringLiteral("--port-a")).toUShort();
    const quint16 portB = options.at(QStringLiteral("--port-b")).toUShort();
    const int changes = options.at(QStringLiteral("--changes")).toInt();
    const int perInstance = options.at(QStringLiteral("--channels")).toInt();
    const QString vaultId = readText(work + QStringLiteral("/vault"));
    useService(portA, keyFile);
    if (!signedIn(work) || vaultId.isEmpty()) {
        return 2;
    }
    // The channels belong to a second session: the service echoes no change to the session
    // that made it.
    const QString editor = *Storage::sessionToken;
    const APIResponse login = await(endpoints::login(accountEmail, accountPassword));
    if (login.code != 200 || !endpoints::tokenFromAnswer(login.data)) {
        say(QStringLiteral("FAIL second sign-in answered %1").arg(login.code));
        return 1;
    }
    Storage::sessionToken = *endpoints::tokenFromAnswer(login.data);

    QObject owner;
    std::vector<std::unique_ptr<Channel>> channels;
    openChannels(channels, owner, QStringLiteral("a"), perInstance, vaultId);
    useService(portB, keyFile);
    openChannels(channels, owner, QStringLiteral("b"), perInstance, vaultId);
    const auto allOpenAndSynced = [&] {
        return std::all_of(channels.begin(), channels.end(), [](const auto& c) { return c->opened && c->syncs > 0; });
    };
    QDeadlineTimer deadline(20s);
    while (!allOpenAndSynced() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    if (!allOpenAndSynced()) {
        say(QStringLiteral("FAIL not every channel opened"));
        return 1;
    }
    Storage::sessionToken = editor;

    Journal journal(work);
    if (!journal.isOpen()) {
        return 2;
    }
    const qint64 first = journal.nextNumber();
    const auto note = [&journal](const QString& line) { journal.note(line); };
    // The campaign starts its clock for the kill on this line.
    say(QStringLiteral("streaming"));
    QStringList acked;
    int throughA = 0;
    int throughB = 0;
    bool aAnswers = true;
    int ackedBeforeKill = -1;
    for (int step = 0; step < changes; ++step) {
        const bool toA = aAnswers && step % 2 == 0;
        useService(toA ? portA : portB, keyFile);
        const QString name = QStringLiteral("i%1").arg(first + step);
        note(QStringLiteral("try add %1").arg(name));
        const APIResponse answer = await(endpoints::addEntry(vaultId, name, QStringLiteral("user"),
                                                             QStringLiteral("p0"), QString(), QString()));
        if (succeeded(answer)) {
            const QString id = text(answer.data, "id");
            acked << id;
            (toA ? throughA : throughB) += 1;
            note(QStringLiteral("ok add %1 %2").arg(name, id));
        } else if (toA && (answer.code == 0 || answer.code == 503)) {
            aAnswers = false;
            ackedBeforeKill = static_cast<int>(acked.size());
        } else {
            note(QStringLiteral("refused %1").arg(answer.code));
            say(QStringLiteral("FAIL change %1 answered %2").arg(name).arg(answer.code));
            return 1;
        }
    }

    // Every acknowledged change must reach every channel still open; give them a moment.
    const auto reached = [&](const Channel& c) {
        const QSet<QString> got(c.added.begin(), c.added.end());
        return std::all_of(acked.begin(), acked.end(),
                           [&](const QString& id) { return got.contains(id) || c.inSyncs.contains(id); });
    };
    deadline.setRemainingTime(20s);
    const auto settled = [&] {
        return std::all_of(channels.begin(), channels.end(), [&](const auto& c) { return c->closed || reached(*c); });
    };
    while (!settled() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    // Late duplicates would show up now.
    QDeadlineTimer quiet(300ms);
    while (!quiet.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }

    int open = 0;
    int openOnA = 0;
    int lost = 0;
    int duplicated = 0;
    int reordered = 0;
    int throughSync = 0;
    int deliveries = 0;
    for (const auto& c : channels) {
        if (c->closed) {
            continue;
        }
        ++open;
        openOnA += c->instance == QLatin1String("a");
        QSet<QString> seen;
        qsizetype lastPlace = -1;
        for (const QString& id : c->added) {
            if (seen.contains(id)) {
                ++duplicated;
                continue;
            }
            seen.insert(id);
            const qsizetype place = acked.indexOf(id);
            if (place < 0) {
                continue; // an unanswered change that was stored all the same
            }
            ++deliveries;
            if (place < lastPlace) {
                ++reordered;
            }
            lastPlace = place;
        }
        for (const QString& id : acked) {
            if (!seen.contains(id)) {
                if (c->inSyncs.contains(id)) {
                    ++throughSync;
                } else {
                    ++lost;
                }
            }
        }
    }
    for (const auto& c : channels) {
        c->controller->ownerRemoved();
    }
    say(QStringLiteral("changes %1 acknowledged (%2 through a, %3 through b), a stopped answering after %4; "
                       "channels open at the end %5 of %6 (%7 on a); deliveries %8 of %9 owed, lost %10, "
                       "duplicated %11, out of order %12, through a later sync %13")
            .arg(acked.size())
            .arg(throughA)
            .arg(throughB)
            .arg(ackedBeforeKill < 0 ? QStringLiteral("never") : QString::number(ackedBeforeKill))
            .arg(open)
            .arg(channels.size())
            .arg(openOnA)
            .arg(deliveries)
            .arg(acked.size() * open)
            .arg(lost)
            .arg(duplicated)
            .arg(reordered)
            .arg(throughSync));
    if (ackedBeforeKill < 0) {
        say(QStringLiteral("FAIL instance a was still answering at the end: the kill came too late"));
        return 1;
    }
    return lost == 0 && duplicated == 0 && reordered == 0 && open == perInstance && openOnA == 0 ? 0 : 1;
}

} // namespace tessaly::faults
