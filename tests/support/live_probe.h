#pragma once

#include <core/json.h>
#include <core/live_channel.h>
#include <memory>
#include <QString>
#include <utility>
#include <vector>

namespace tessaly::test {

// One client live channel and what reached its handler.
struct LiveProbe {
    std::unique_ptr<WSController> channel;
    std::vector<std::pair<QString, Json>> received;

    std::vector<QString> names() const;
    std::size_t syncs() const;
};

// Opens a channel to `vaultId` on the configured service, owned by `owner`, reconnecting after
// 50 to 200 ms. `token` becomes the session's token, which the channel reads when it connects.
std::unique_ptr<LiveProbe> openLiveProbe(QObject* owner, const QString& vaultId, const QString& token);

} // namespace tessaly::test
