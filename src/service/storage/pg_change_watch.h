#pragma once

#include "service/storage/pg_db.h"
#include "service/storage/repository.h"

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tessaly::service::pg {

// Listens on the database's notification channels on a connection and a thread of its own. A
// connection that is lost is made again, with a growing pause between attempts, and every time
// the channels are listened to anew `heard` is called: notifications sent meanwhile were missed.
class ChangeWatchThread final : public ChangeWatch {
public:
    using Notified = std::function<void(const std::string& channel, const std::string& payload)>;

    // `channels` are fixed names of our own, never outside input.
    ChangeWatchThread(ConnectionSettings settings, std::vector<std::string> channels, Notified notified,
                      std::function<void()> heard);
    ~ChangeWatchThread() override;

private:
    void run();
    // Listens until the connection is lost or the watch stops; false once it stops.
    bool listen(Connection& connection);
    // Waits up to `ms` for the socket (-1: none) or the stop; false once it stops.
    bool wait(int socket, int ms);

    const ConnectionSettings settings_;
    const std::vector<std::string> channels_;
    const Notified notified_;
    const std::function<void()> heard_;
    int stopFd_ = -1;
    std::thread thread_;
};

} // namespace tessaly::service::pg
