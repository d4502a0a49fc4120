/*
 * Runs a shell command, captures its output and exit code, and holds the run to a deadline. The
 * shell is started with both outputs on pipes, the pipes are drained until they end, and only then
 * is the exit status collected; waiting first could hang, because a child blocked on a full pipe
 * does not exit. On a timeout the child's whole process group is killed. Standard output goes to
 * the result, while standard error only lends its first line to the error message.
 */
#include "platform/process_runner.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tessaly::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Enough for any command this program runs; stops a runaway command from filling memory.
constexpr std::size_t maxCapture = 16 * 1024 * 1024;

std::string errnoText(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

// Owns one descriptor, which reset can close early. The value -1 means closed, and the read loop
// in runShellCommand takes it as the end of that stream.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return m_fd; }
    void reset(int fd = -1) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

// Frees both spawn objects on every return path. Their initialisation is recorded separately,
// because only an object that was initialised may be destroyed.
class SpawnSetup {
public:
    SpawnSetup() {
        m_actionsOk = posix_spawn_file_actions_init(&actions) == 0;
        m_attrOk = posix_spawnattr_init(&attr) == 0;
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        if (m_actionsOk) {
            posix_spawn_file_actions_destroy(&actions);
        }
        if (m_attrOk) {
            posix_spawnattr_destroy(&attr);
        }
    }
    bool ok() const { return m_actionsOk && m_attrOk; }

    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};

private:
    bool m_actionsOk = false;
    bool m_attrOk = false;
};

std::string firstLine(const std::string& text) {
    const auto start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) {
        return {};
    }
    const auto end = text.find_first_of("\r\n", start);
    // Without a line end, `end` is npos and the difference stays huge, so the limit of 300 bytes
    // applies. For "\n sh: x\ny" the result is "sh: x".
    return text.substr(start, std::min<std::size_t>(end - start, 300));
}

// Waits for the child without blocking past `deadline`; false when it is still running then.
bool waitUntil(pid_t pid, int& status, Clock::time_point deadline, int& waitError) {
    // waitpid has no timeout, so this asks without blocking and sleeps 10 ms between tries. The
    // status is checked before the deadline, so a child that has already ended is collected even
    // when the time is up.
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            return true;
        }
        if (r < 0 && errno != EINTR) {
            // True here means only that waiting is over; `status` is not valid, and the caller has
            // to look at waitError first.
            waitError = errno;
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        ::poll(nullptr, 0, 10);
    }
}

} // namespace

ProcessResult runShellCommand(const std::string& command, std::chrono::milliseconds timeout) {
    ProcessResult result;
    const auto deadline = Clock::now() + timeout;

    int outPipe[2];
    int errPipe[2];
    // With O_CLOEXEC the shell does not inherit the pipe ends themselves. The copies made by dup2
    // as descriptors 1 and 2 lack that flag and stay open.
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        result.error = errnoText("could not create a pipe", errno);
        return result;
    }
    Fd outRead(outPipe[0]);
    Fd outWrite(outPipe[1]);
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        result.error = errnoText("could not create a pipe", errno);
        return result;
    }
    Fd errRead(errPipe[0]);
    Fd errWrite(errPipe[1]);

    SpawnSetup setup;
    if (!setup.ok()) {
        result.error = "could not prepare the child process";
        return result;
    }
    // The child gets an empty standard input, our pipes as output, default signal handling and
    // its own process group, so that a timeout can kill everything the shell started.
    sigset_t noSignals;
    sigset_t allSignals;
    sigemptyset(&noSignals);
    sigfillset(&allSignals);
    // Blocked and ignored signals survive an exec, so both are reset for the child. Process group
    // 0 means a new group whose id equals the child's pid, which the kill on timeout relies on.
    if (posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0) != 0 ||
        posix_spawn_file_actions_adddup2(&setup.actions, outWrite.get(), 1) != 0 ||
        posix_spawn_file_actions_adddup2(&setup.actions, errWrite.get(), 2) != 0 ||
        posix_spawnattr_setsigmask(&setup.attr, &noSignals) != 0 ||
        posix_spawnattr_setsigdefault(&setup.attr, &allSignals) != 0 ||
        posix_spawnattr_setpgroup(&setup.attr, 0) != 0 ||
        posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                  POSIX_SPAWN_SETPGROUP) != 0) {
        result.error = "could not prepare the child process";
        return result;
    }

    std::string shell = "/bin/sh";
    std::string dashC = "-c";
    // argv needs writable character pointers, hence the local copies.
    std::string commandText = command;
    std::array<char*, 4> argv{shell.data(), dashC.data(), commandText.data(), nullptr};
    pid_t pid = -1;
    const int spawnError =
        ::posix_spawn(&pid, shell.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    if (spawnError != 0) {
        result.error = errnoText("could not start /bin/sh", spawnError);
        return result;
    }
    // The parent's write ends must go: while one is open, the reads below would never see the end
    // of the output.
    outWrite.reset();
    errWrite.reset();

    std::string errorOutput;
    bool timedOut = false;
    std::array<char, 65536> buffer{};
    // Lasts until both streams end, not until the shell exits, so a background process that keeps
    // an output open also keeps this loop going, up to the deadline.
    while (outRead.get() >= 0 || errRead.get() >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        // poll skips negative descriptors, so a closed stream can keep its place in the array.
        std::array<pollfd, 2> fds{pollfd{outRead.get(), POLLIN, 0}, pollfd{errRead.get(), POLLIN, 0}};
        // Waits at most one second per round, which also keeps the value within int; with 2500 ms
        // left it waits up to 1000 and then works out the rest anew.
        const int ready =
            ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) {
            result.error = errnoText("could not read the command's output", errno);
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // A hang-up also leads to a read, because data may still be waiting in the pipe before
            // its end is reported.
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            Fd& source = i == 0 ? outRead : errRead;
            std::string& sink = i == 0 ? result.output : errorOutput;
            const ssize_t n = ::read(source.get(), buffer.data(), buffer.size());
            if (n > 0) {
                // Beyond the limit the output is still read but thrown away; otherwise the pipe
                // would fill up and block the command.
                if (sink.size() < maxCapture) {
                    sink.append(buffer.data(),
                                std::min(static_cast<std::size_t>(n), maxCapture - sink.size()));
                }
            } else if (n == 0 || errno != EINTR) {
                source.reset();
            }
        }
    }

    int status = 0;
    int waitError = 0;
    // A command can close its outputs and keep running, so the same deadline also covers the wait
    // for its exit.
    if (!timedOut && !waitUntil(pid, status, deadline, waitError)) {
        timedOut = true;
    }
    if (timedOut) {
        ::kill(-pid, SIGKILL);
        // Reaps the killed shell so that it does not remain as a zombie. Output captured before
        // the timeout stays in the result.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        result.exitCode = -1;
        result.error = "timed out after " + std::to_string(timeout.count()) + " ms";
        return result;
    }
    if (waitError != 0) {
        result.error = errnoText("could not collect the command's exit status", waitError);
        return result;
    }
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
        // An error from reading the output is kept and not replaced by the exit code message.
        if (result.exitCode != 0 && result.error.empty()) {
            result.error = "exited with code " + std::to_string(result.exitCode);
            const auto detail = firstLine(errorOutput);
            if (!detail.empty()) {
                result.error += ": " + detail;
            }
        }
    } else if (WIFSIGNALED(status)) {
        result.error = "killed by signal " + std::to_string(WTERMSIG(status));
    }
    return result;
}

} // namespace tessaly::platform
