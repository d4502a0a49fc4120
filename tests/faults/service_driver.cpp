/*
 * Runs the real client against a live service in four modes: creating the account and vault,
 * sending journalled changes until the service goes away, comparing that journal with what the
 * service holds, and editing through a relay that cuts connections while a live channel follows.
 * The setup mode must come first, because the others read the token and vault id it leaves in the
 * work folder. The journal is the link between streaming and verifying. Calls use the global
 * Storage::sessionToken, so the moment at which it is switched matters.
 */
#include "fault_driver.h"
#include "service_calls.h"

#include <core/api.h>
#include <core/api_endpoints.h>
#include <core/app_config.h>
#include <core/live_channel.h>
#include <core/records.h>
#include <core/storage.h>
#include <core/vault_events.h>
#include <functional>
#include <map>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QFuture>
#include <QRandomGenerator>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <set>
#include <vector>

using namespace std::chrono_literals;

namespace tessaly::faults {

namespace {

// The account and one vault, kept in the work folder for the later runs.
int setup(const std::map<QString, QString>& options) {
    const QString work = options.at(QStringLiteral("--work"));
    APIResponse answer = await(endpoints::registerAccount(accountEmail, accountPassword, accountPassword));
    // A 409 means that the account is already there, as when setup is repeated on the same
    // service, so signing in replaces registering. The checks below then treat both answers alike.
    if (answer.code == 409) {
        answer = await(endpoints::login(accountEmail, accountPassword));
    }
    const auto token = endpoints::tokenFromAnswer(answer.data);
    if (!succeeded(answer) || !token) {
        say(QStringLiteral("FAIL sign-in answered %1").arg(answer.code));
        return 1;
    }
    Storage::sessionToken = *token;
    answer = await(endpoints::createVault(QStringLiteral("Campaign"), QStringLiteral("vpn_key"), QString()));
    // The vault is created anew on each run of setup, and its id replaces the one kept in the work
    // folder.
    if (answer.code != 201) {
        say(QStringLiteral("FAIL vault creation answered %1").arg(answer.code));
        return 1;
    }
    if (!writeText(work + QStringLiteral("/token"), *token) ||
        !writeText(work + QStringLiteral("/vault"), text(answer.data, "id"))) {
        return 1;
    }
    say(QStringLiteral("ready"));
    return 0;
}

// Entry changes one after another until the service cannot be reached. Each is announced
// ("try ...") before it is sent and confirmed ("ok ...") once a 2xx answer came back, in the
// journal file, so the check can tell which changes the service owed.
int stream(const std::map<QString, QString>& options) {
    const QString work = options.at(QStringLiteral("--work"));
    const QString vaultId = readText(work + QStringLiteral("/vault"));
    if (!signedIn(work) || vaultId.isEmpty()) {
        return 2;
    }
    Journal journal(work);
    if (!journal.isOpen()) {
        return 2;
    }
    const qint64 first = journal.nextNumber();
    const auto note = [&journal](const QString& line) { journal.note(line); };
    QStringList acked;
    auto* random = QRandomGenerator::global();
    // Step numbers start at 1 or higher, so a patched password such as "p7" can't be mistaken for
    // the "p0" that new entries get. verify relies on this to tell an unpatched entry from a
    // patched one.
    for (qint64 step = first;; ++step) {
        APIResponse answer;
        // The list of ids starts empty in each run, so the first change is an add, and patches
        // touch entries added in the same run. After that about one change in three is a patch.
        if (!acked.isEmpty() && random->bounded(3) == 0) {
            const QString id = acked.at(random->bounded(static_cast<int>(acked.size())));
            const QString password = QStringLiteral("p%1").arg(step);
            note(QStringLiteral("try patch %1 %2").arg(id, password));
            answer = await(endpoints::patchEntry(vaultId, id, QString(), QString(), password, QString(), QString()));
            // Without a 2xx answer the "try" line stays without its "ok". That alone tells verify
            // that the outcome of this change is unknown.
            if (succeeded(answer)) {
                note(QStringLiteral("ok patch %1 %2").arg(id, password));
            }
        } else {
            const QString name = QStringLiteral("e%1").arg(step);
            note(QStringLiteral("try add %1").arg(name));
            answer = await(endpoints::addEntry(vaultId, name, QStringLiteral("user"), QStringLiteral("p0"),
                                               QString(), QString()));
            if (succeeded(answer)) {
                const QString id = text(answer.data, "id");
                acked << id;
                note(QStringLiteral("ok add %1 %2").arg(name, id));
            }
        }
        // Code 0 is what await returns when no answer came in time. No "refused" line is written
        // here, because the change may have been committed before the service went away; verify
        // must accept either outcome. Losing the service is the expected end of this mode, hence
        // the 0.
        if (answer.code == 503 || answer.code == 0) {
            say(QStringLiteral("service gone after %1 changes").arg(acked.size()));
            return 0;
        }
        // Other error answers count as a definite no: the "refused" line makes verify drop the
        // pending change, so an entry stored under that name would be reported as never sent.
        if (!succeeded(answer)) {
            note(QStringLiteral("refused %1").arg(answer.code));
        }
    }
}

// Every change with a 2xx answer is in the vault; anything else there is a change that was
// sent but not answered (it may or may not have been committed).
int verify(const std::map<QString, QString>& options) {
    const QString work = options.at(QStringLiteral("--work"));
    const QString vaultId = readText(work + QStringLiteral("/vault"));
    if (!signedIn(work)) {
        return 2;
    }
    const APIResponse answer = await(endpoints::fetchVaults());
    if (answer.code != 200) {
        say(QStringLiteral("FAIL vault list answered %1").arg(answer.code));
        return 1;
    }
    std::map<QString, std::pair<QString, QString>> present; // id -> name, password
    for (const Json& vault : answer.data["vaults"]) {
        if (text(vault, "id") == vaultId) {
            for (const Json& entry : vault["entries"]) {
                present[text(entry, "id")] = {text(entry, "name"), text(entry, "password")};
            }
        }
    }

    std::map<QString, QString> ackedAdds;        // name -> id
    QSet<QString> unansweredAdds;                // names
    std::map<QString, QString> lastAckedPatch;   // id -> password
    std::map<QString, QSet<QString>> laterTries; // id -> unanswered passwords after the last ok
    QString pendingAdd;
    std::pair<QString, QString> pendingPatch;
    const QStringList lines = readText(work + QStringLiteral("/journal")).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Changes are sent one at a time, so at most one is pending. If the next "try" or the end of
    // the journal comes before an "ok" or "refused", the pending change moves to the unanswered
    // ones, which may or may not be in the vault.
    const auto settlePending = [&] {
        if (!pendingAdd.isEmpty()) {
            unansweredAdds.insert(pendingAdd);
        }
        if (!pendingPatch.first.isEmpty()) {
            laterTries[pendingPatch.first].insert(pendingPatch.second);
        }
        pendingAdd.clear();
        pendingPatch = {};
    };
    for (const QString& line : lines) {
        // An add reads "try add e7" and then "ok add e7 ID"; a patch carries the id and the
        // password in both lines. value() yields an empty string for a missing part, so a line cut
        // short doesn't index out of range. runInstances writes its adds in the same form.
        const QStringList parts = line.split(QLatin1Char(' '));
        if (parts.value(0) == QLatin1String("try")) {
            settlePending();
            if (parts.value(1) == QLatin1String("add")) {
                pendingAdd = parts.value(2);
            } else {
                pendingPatch = {parts.value(2), parts.value(3)};
            }
        } else if (parts.value(0) == QLatin1String("ok")) {
            if (parts.value(1) == QLatin1String("add")) {
                ackedAdds[parts.value(2)] = parts.value(3);
            } else {
                lastAckedPatch[parts.value(2)] = parts.value(3);
                // An acknowledged patch supersedes the unanswered ones before it, so their
                // passwords are no longer acceptable. After "try patch X p4", "try patch X p6",
                // "ok patch X p6", only p6 will do for X.
                laterTries[parts.value(2)].clear();
            }
            pendingAdd.clear();
            pendingPatch = {};
        } else if (parts.value(0) == QLatin1String("refused")) {
            pendingAdd.clear();
            pendingPatch = {};
        }
    }
    // The journal often ends in a "try" that the service never answered; no later line would
    // settle it.
    settlePending();

    int failures = 0;
    for (const auto& [name, id] : ackedAdds) {
        if (!present.contains(id)) {
            say(QStringLiteral("FAIL acknowledged entry %1 is missing").arg(name));
            ++failures;
        }
    }
    QSet<QString> ackedIds;
    for (const auto& [name, id] : ackedAdds) {
        ackedIds.insert(id);
    }
    for (const auto& [id, fields] : present) {
        // Unanswered adds are matched by name because the id comes with the answer, and here none
        // came.
        if (!ackedIds.contains(id) && !unansweredAdds.contains(fields.first)) {
            say(QStringLiteral("FAIL entry %1 was never sent").arg(fields.first));
            ++failures;
        }
        const auto acked = lastAckedPatch.find(id);
        const QString expected = acked == lastAckedPatch.end() ? QStringLiteral("p0") : acked->second;
        // With "ok patch X p4" followed by an unanswered "try patch X p9", both p4 and p9 pass. An
        // entry without an acknowledged patch must still hold p0, unless an unanswered patch
        // explains the difference.
        if (fields.second != expected && !laterTries[id].contains(fields.second)) {
            say(QStringLiteral("FAIL entry %1 holds %2, acknowledged %3").arg(fields.first, fields.second, expected));
            ++failures;
        }
    }
    say(QStringLiteral("%1 entries, %2 acknowledged adds, %3 acknowledged patches, %4 failures")
            .arg(present.size())
            .arg(ackedAdds.size())
            .arg(lastAckedPatch.size())
            .arg(failures));
    return failures == 0 ? 0 : 1;
}

// A TCP relay between the client and the service whose connections can all be cut at once.
class CuttableProxy : public QObject {
public:
    explicit CuttableProxy(quint16 target) : m_target(target) {
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // One newConnection signal may stand for several waiting connections, so the queue is
            // emptied until it returns null.
            while (QTcpSocket* client = m_server.nextPendingConnection()) {
                relay(client);
            }
        });
    }

    // No port is given, so the system picks a free one; port() is meaningful once this has
    // succeeded.
    bool listen() { return m_server.listen(QHostAddress::LocalHost); }
    quint16 port() const { return m_server.serverPort(); }

    void cut() {
        // The list is taken out before the loop because abort() emits disconnected at once, and
        // handlers must not meet a list that is being walked. The listening server stays up, so
        // the client can reconnect straight after a cut. Sockets that closed normally also remain
        // listed until the next cut, which releases them.
        for (const auto& socket : std::exchange(m_sockets, {})) {
            if (socket) {
                socket->abort();
                socket->deleteLater();
            }
        }
    }

private:
    void relay(QTcpSocket* client) {
        auto* upstream = new QTcpSocket(this);
        // An accepted socket starts out as a child of the server; this puts both ends of the pair
        // under the relay.
        client->setParent(this);
        m_sockets.push_back(client);
        m_sockets.push_back(upstream);
        // The receiving socket is the connection's context, so a handler goes away together with
        // the socket it writes to. When one end closes, the other is closed too, after its
        // buffered data is sent. The call back in the other direction then finds a closed socket
        // and does nothing, so the pair doesn't loop.
        const auto pipe = [](QTcpSocket* from, QTcpSocket* to) {
            QObject::connect(from, &QTcpSocket::readyRead, to, [from, to] { to->write(from->readAll()); });
            QObject::connect(from, &QTcpSocket::disconnected, to, [to] { to->disconnectFromHost(); });
        };
        pipe(client, upstream);
        pipe(upstream, client);
        upstream->connectToHost(QHostAddress::LocalHost, m_target);
    }

    quint16 m_target;
    QTcpServer m_server;
    std::vector<QPointer<QTcpSocket>> m_sockets;
};

using EntryState = std::map<QString, QStringList>; // id -> name, username, password, url, notes

// A map keeps one item per id, so a list holding a, b, a yields two items and comparing maps can't
// show the repeat. The counter records it instead. It is added to and never reset here, and null
// turns counting off.
EntryState entriesOf(const Vault& vault, int* duplicates) {
    EntryState state;
    for (const VaultEntryPtr& entry : *vault.entries.value()) {
        if (state.contains(entry->id) && duplicates) {
            ++*duplicates;
        }
        state[entry->id] = {entry->name.value(), entry->username.value(), entry->password.value(),
                            entry->url.value(), entry->notes.value()};
    }
    return state;
}

// The live channel and the edits belong to two sessions of the account, as for a user working on
// two machines: the service tells a change to every channel but those of the session that made
// it. The channel reads the token whenever it connects, so the editor's token is current only
// while a call is being made (the call takes its headers at once).
struct Sessions {
    QString editor;
    QString viewer;

    APIResponse edit(const std::function<QFuture<APIResponse>()>& call) const {
        Storage::sessionToken = editor;
        const QFuture<APIResponse> future = call();
        // The viewer's token must be back before await, which runs the event loop: the channel may
        // reconnect there and would otherwise join as the editor's session, which is not told of
        // its own changes.
        Storage::sessionToken = viewer;
        return await(future);
    }
};

// The service's view of the vault: its name and entries.
std::optional<std::pair<QString, EntryState>> serviceState(const Sessions& sessions, const QString& vaultId) {
    // A cut can hit this read as well, so a failed fetch is tried again, up to 20 times. A 200
    // answer without the vault ends the search at once, since asking again wouldn't explain its
    // absence.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const APIResponse answer = sessions.edit(endpoints::fetchVaults);
        if (answer.code == 200) {
            for (const Json& json : answer.data["vaults"]) {
                if (text(json, "id") == vaultId) {
                    const auto vault = Vault::fromJson(json);
                    return std::make_pair(vault->name.value(), entriesOf(*vault, nullptr));
                }
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// The live channel of an open vault, with the vault's event handler, reaches the service
// through a relay that cuts every connection at a random moment of each round of edits. After
// each round the vault as the client holds it must equal the service's, with no entry twice.
int liveCut(const std::map<QString, QString>& options) {
    const QString work = options.at(QStringLiteral("--work"));
    const int rounds = options.at(QStringLiteral("--rounds")).toInt();
    // Deletions are left out by default: a "sync" adds and updates but never removes, so an
    // entry deleted while the channel is cut stays on the client. "--deletes yes" shows it.
    const bool deletes = options.contains(QStringLiteral("--deletes"));
    const quint16 servicePort = options.at(QStringLiteral("--port")).toUShort();
    const QString vaultId = readText(work + QStringLiteral("/vault"));
    if (!signedIn(work) || vaultId.isEmpty()) {
        return 2;
    }
    Sessions sessions{*Storage::sessionToken, {}};
    // This sign-in still goes straight to the service; the relay takes over further down, so no
    // cut can reach it.
    const APIResponse login = await(endpoints::login(accountEmail, accountPassword));
    if (login.code != 200 || !endpoints::tokenFromAnswer(login.data)) {
        say(QStringLiteral("FAIL second sign-in answered %1").arg(login.code));
        return 1;
    }
    sessions.viewer = *endpoints::tokenFromAnswer(login.data);
    Storage::sessionToken = sessions.viewer;
    CuttableProxy proxy(servicePort);
    if (!proxy.listen()) {
        return 2;
    }
    // Both the client's edits and its channel go through the relay.
    useService(proxy.port(), options.at(QStringLiteral("--key-file")));

    // Proves that the vault can be read through the relay before any edits are made. The state
    // itself isn't compared with anything.
    const auto start = serviceState(sessions, vaultId);
    if (!start) {
        say(QStringLiteral("FAIL vault not found"));
        return 1;
    }
    // The client's copy starts with nothing but the id; its name and entries come through the
    // channel's handler, so matching the service later shows that the events arrived and were
    // applied.
    Vault shown;
    shown.id = vaultId;
    int duplicatesSeen = 0;
    QObject screen;
    WSController channel(&screen, WSController::vaultPath(vaultId));
    // Short delays leave room for several reconnects within the 20 seconds that a round has to
    // converge.
    channel.setReconnectDelays(10ms, 200ms);
    int opened = 0;
    QObject::connect(&channel, &WSController::channelOpened, &screen, [&opened] { ++opened; });
    channel.handler = [&](const QString& event, const Json& data) {
        vaultEvents::apply(shown, event, data);
        // Called for its count alone. It runs after each event, so a duplicate that stays in the
        // list is counted again at each later event: the total is of sightings, not of distinct
        // entries.
        entriesOf(shown, &duplicatesSeen);
    };
    channel.connect();

    auto* random = QRandomGenerator::global();
    int failures = 0;
    int cuts = 0;
    for (int round = 1; round <= rounds; ++round) {
        QTimer cutTimer;
        cutTimer.setSingleShot(true);
        QObject::connect(&cutTimer, &QTimer::timeout, &screen, [&] {
            proxy.cut();
            ++cuts;
        });
        // The cut falls 0 to 119 ms into the round. It fires inside the event loop that await
        // runs, so it can strike while an edit is in flight, as well as between two edits.
        cutTimer.start(random->bounded(120));
        // That makes 3 to 8 edits. Their answers are ignored, since a cut may lose the request or
        // just the answer; the service's state, read after the edits, decides what the client
        // should hold.
        const int edits = 3 + random->bounded(6);
        for (int i = 0; i < edits; ++i) {
            // The edit is chosen from a snapshot, because shown can change whenever the event loop
            // runs. The iterator used for a patch points into this copy and stays valid while the
            // call is made.
            const EntryState local = entriesOf(shown, nullptr);
            const QString tag = QStringLiteral("r%1-%2").arg(round).arg(i);
            // An empty vault always gets an add. Otherwise, without deletions, about 40% of edits
            // are adds, 6% rename the vault and 54% patch an entry; with them it is 40% adds, 10%
            // deletions, 5% renames and 45% patches. Tags such as "r2-0" differ for each edit, so
            // a stale value can't pass for a new one.
            if (local.empty() || random->bounded(5) < 2) {
                sessions.edit([&] {
                    return endpoints::addEntry(vaultId, QStringLiteral("n-") + tag, QStringLiteral("u-") + tag,
                                               QStringLiteral("p-") + tag,
                                               QStringLiteral("https://%1.example").arg(tag), QString());
                });
            } else if (deletes && random->bounded(6) == 0) {
                const QString id = local.begin()->first;
                sessions.edit([&] { return endpoints::deleteEntry(vaultId, id); });
            } else if (random->bounded(10) == 0) {
                sessions.edit([&] {
                    return endpoints::patchVault(vaultId, QStringLiteral("Campaign ") + tag,
                                                 QStringLiteral("vpn_key"), QString(), false);
                });
            } else {
                auto it = local.begin();
                std::advance(it, random->bounded(static_cast<int>(local.size())));
                sessions.edit([&] {
                    return endpoints::patchEntry(vaultId, it->first, QString(), QString(),
                                                 QStringLiteral("q-") + tag, QString(),
                                                 QStringLiteral("notes ") + tag);
                });
            }
        }
        // The edits may finish before the timer fires. Leaving the round then would destroy the
        // timer and skip the cut, and the service's state below is meant to be read after it.
        while (cutTimer.isActive()) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        }
        const auto expected = serviceState(sessions, vaultId);
        if (!expected) {
            say(QStringLiteral("FAIL round %1: the service's vault could not be read").arg(round));
            return 1;
        }
        QDeadlineTimer deadline(20s);
        // Both the vault's name and all five fields of each entry must agree. The order of the
        // entries doesn't matter, as both sides are maps keyed by id.
        const auto converged = [&] {
            return shown.name.value() == expected->first && entriesOf(shown, nullptr) == expected->second;
        };
        while (!converged() && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        }
        // Tested afresh rather than judged by the deadline, so a state reached in the last pass
        // still counts. A round that fails is recorded and the next one goes on, whereas an
        // unreadable service ends the run above.
        if (!converged()) {
            ++failures;
            say(QStringLiteral("FAIL round %1: client holds %2 entries named %3, service %4 named %5")
                    .arg(round)
                    .arg(shown.entries.value()->size())
                    .arg(shown.name.value())
                    .arg(expected->second.size())
                    .arg(expected->first));
        }
    }
    channel.disconnect();
    say(QStringLiteral("%1 rounds, %2 cuts, channel opened %3 times, %4 entries, %5 duplicate sightings, "
                       "%6 rounds not converged")
            .arg(rounds)
            .arg(cuts)
            .arg(opened)
            .arg(shown.entries.value()->size())
            .arg(duplicatesSeen)
            .arg(failures));
    // Duplicates need their own test because the comparison of maps in converged can't see them.
    return failures == 0 && duplicatesSeen == 0 ? 0 : 1;
}

} // namespace

int runService(const QString& command, const QStringList& arguments) {
    const auto options = parseOptions(arguments);
    // These three are read with at(), which throws on a missing key, so they are checked before
    // any mode runs. "--rounds" concerns live-cut alone and is tested in its branch; without it
    // the command falls through to the usage code 2.
    if (!options.contains(QStringLiteral("--port")) || !options.contains(QStringLiteral("--key-file")) ||
        !options.contains(QStringLiteral("--work"))) {
        return 2;
    }
    useService(options.at(QStringLiteral("--port")).toUShort(), options.at(QStringLiteral("--key-file")));
    if (command == QLatin1String("service-setup")) {
        return setup(options);
    }
    if (command == QLatin1String("service-stream")) {
        return stream(options);
    }
    if (command == QLatin1String("service-verify")) {
        return verify(options);
    }
    if (command == QLatin1String("live-cut") && options.contains(QStringLiteral("--rounds"))) {
        return liveCut(options);
    }
    return 2;
}

} // namespace tessaly::faults
