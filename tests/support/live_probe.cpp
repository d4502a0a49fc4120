/*
 * Connects a live channel for a test and keeps what its handler receives, in order of arrival, for
 * the test to list or count.
 */
#include "live_probe.h"

#include <algorithm>
#include <core/storage.h>

namespace tessaly::test {

using namespace std::chrono_literals;

std::vector<QString> LiveProbe::names() const {
    std::vector<QString> out;
    for (const auto& [name, data] : received)
        out.push_back(name);
    return out;
}

std::size_t LiveProbe::syncs() const {
    return std::size_t(std::count_if(received.begin(), received.end(),
                                     [](const auto& item) { return item.first == QStringLiteral("sync"); }));
}

std::unique_ptr<LiveProbe> openLiveProbe(QObject* owner, const QString& vaultId, const QString& token) {
    auto probe = std::make_unique<LiveProbe>();
    probe->channel = std::make_unique<WSController>(owner, WSController::vaultPath(vaultId));
    probe->channel->setReconnectDelays(50ms, 200ms);
    // The raw pointer stays valid when the unique_ptr is returned, as the probe itself does not
    // move.
    probe->channel->handler = [raw = probe.get()](const QString& name, const Json& data) {
        raw->received.emplace_back(name, data);
    };
    // This is static state, so opening another probe replaces the token for both.
    Storage::sessionToken = token;
    probe->channel->connect();
    return probe;
}

} // namespace tessaly::test
