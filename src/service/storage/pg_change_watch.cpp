/*
 * Runs a background thread that listens on PostgreSQL channels and passes each notification to a
 * callback. The constructor starts the thread; run() connects, issues LISTEN for the channels,
 * calls heard_ and stays in listen() until the connection fails or a stop is asked for. After a
 * failure it pauses and connects again. The destructor signals an event descriptor that both the
 * pause and the listening wait watch, then joins, so the callbacks run on the background thread
 * and not after destruction.
 */
#include "service/storage/pg_change_watch.h"

#include <algorithm>
#include <iostream>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tessaly::service::pg {

namespace {

constexpr int firstRetryMs = 100;
constexpr int maxRetryMs = 5000;
// A connection that has said nothing for this long is asked something, so that one the network
// has silently dropped is noticed.
constexpr int idleCheckMs = 10000;

void logLine(const std::string& line) {
    std::cerr << "[service] " << line << std::endl;
}

} // namespace

ChangeWatchThread::ChangeWatchThread(ConnectionSettings settings, std::vector<std::string> channels,
                                     Notified notified, std::function<void()> heard)
    : settings_(std::move(settings)), channels_(std::move(channels)), notified_(std::move(notified)),
      heard_(std::move(heard)), stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (stopFd_ < 0) {
        throw std::runtime_error("cannot make the event descriptor of the database watch");
    }
    // Started last, when the members that run() uses are ready.
    thread_ = std::thread([this] { run(); });
}

ChangeWatchThread::~ChangeWatchThread() {
    const std::uint64_t one = 1;
    // Nothing reads the descriptor, so it stays readable and each later wait() reports the stop at
    // once. It is closed only after the join, as the thread may still be polling it.
    [[maybe_unused]] const auto written = ::write(stopFd_, &one, sizeof one);
    thread_.join();
    ::close(stopFd_);
}

// Returns false only for a stop; a timeout, socket data and a failed poll all give true. With a
// negative socket it is a pause that a stop can cut short.
bool ChangeWatchThread::wait(int socket, int ms) {
    pollfd fds[2] = {{stopFd_, POLLIN, 0}, {socket, POLLIN, 0}};
    const int ready = ::poll(fds, socket < 0 ? 1 : 2, ms);
    return !(ready > 0 && (fds[0].revents & POLLIN) != 0);
}

void ChangeWatchThread::run() {
    int retryMs = firstRetryMs;
    bool lost = false;
    while (true) {
        try {
            Connection connection(settings_);
            for (const auto& channel : channels_) {
                connection.exec(("LISTEN " + channel).c_str());
            }
            if (lost) {
                logLine("the database can be heard again; live channels are brought up to date");
            }
            lost = false;
            retryMs = firstRetryMs;
            // Called after each successful connect, the first included, and only once the channels
            // are listened to, so notifications sent from here on reach this connection.
            heard_();
            if (!listen(connection)) {
                return;
            }
        } catch (const std::exception& e) {
            // The message names the server and the reason, never the password.
            if (!lost) {
                logLine(std::string("live events from the database are not heard: ") + e.what() +
                        "; trying again");
            }
        }
        // Reached only after an exception, since listen() otherwise returns false. The flag keeps
        // repeated failures in one outage to a single log line.
        lost = true;
        if (!wait(-1, retryMs)) {
            return;
        }
        // The pauses run 100, 200, 400, 800, 1600, 3200 and then 5000 ms.
        retryMs = std::min(retryMs * 2, maxRetryMs);
    }
}

bool ChangeWatchThread::listen(Connection& connection) {
    pg_conn* conn = connection.raw();
    while (true) {
        const int socket = PQsocket(conn);
        if (!wait(socket, idleCheckMs)) {
            return false;
        }
        pollfd readable{socket, POLLIN, 0};
        // wait() does not tell data from a timeout, so a poll that does not block finds out which
        // it was.
        if (::poll(&readable, 1, 0) == 0) {
            // Quiet for a while: a statement shows whether the server is still there (it throws
            // when not). Notifications that arrive meanwhile are kept for the loop below.
            connection.exec("SELECT 1");
        } else if (PQconsumeInput(conn) == 0) {
            throw Error(std::string("the connection was lost: ") + PQerrorMessage(conn), {}, true);
        }
        while (PGnotify* notice = PQnotifies(conn)) {
            // Both strings are copied first, because PQfreemem releases the notice along with its
            // name and payload.
            const std::string channel = notice->relname;
            const std::string payload = notice->extra;
            PQfreemem(notice);
            // Caught here so that one failing callback costs neither the connection nor the
            // notifications queued behind it.
            try {
                notified_(channel, payload);
            } catch (const std::exception& e) {
                logLine(std::string("a live event from the database was not passed on: ") + e.what());
            }
        }
        // Checked after the loop, so notifications already received are delivered before the
        // connection is given up.
        if (connection.broken()) {
            throw Error("the connection was lost", {}, true);
        }
    }
}

} // namespace tessaly::service::pg
