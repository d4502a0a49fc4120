/*
 * Starts child processes, lets the caller poll, kill or let go of them, and waits for a process
 * known only by its id. The pid in ChildProcess is the shared state: it is set to 0 once the child
 * is reaped or released, and isRunning and killProgram then do nothing. This matters because the
 * system may give a reaped id to an unrelated process.
 */
#include "platform/process_control.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tessaly::platform {

namespace {

// A process that has ended but was not yet reaped by its parent counts as ended.
bool isGone(std::int64_t pid) {
    if (::kill(static_cast<pid_t>(pid), 0) != 0) {
        // Other errors, such as EPERM, mean the process exists but may not be signalled.
        return errno == ESRCH;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    // The program name stands in parentheses and may itself contain ')', so the last one is
    // searched: in "12 (a) b) Z 1" the state is two characters after it.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

} // namespace

std::optional<ChildProcess> startProgram(const std::filesystem::path& program,
                                         const std::vector<std::string>& arguments,
                                         const std::filesystem::path& workingDir) {
    std::vector<std::string> strings{program.string()};
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into `strings`, which must not change until the spawn is done.
    for (std::string& s : strings) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        return std::nullopt;
    }
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, workingDir.c_str());
    pid_t pid = 0;
    const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        return std::nullopt;
    }
    return ChildProcess{pid, nullptr};
}

bool isRunning(ChildProcess& child) {
    if (child.pid <= 0) {
        return false;
    }
    int status = 0;
    // Returns 0 while the child runs; otherwise this call has reaped it or failed, and the pid is
    // no longer usable.
    const pid_t result = ::waitpid(static_cast<pid_t>(child.pid), &status, WNOHANG);
    if (result == 0) {
        return true;
    }
    child.pid = 0;
    return false;
}

void killProgram(ChildProcess& child) {
    if (child.pid <= 0) {
        return;
    }
    ::kill(static_cast<pid_t>(child.pid), SIGKILL);
    int status = 0;
    ::waitpid(static_cast<pid_t>(child.pid), &status, 0);
    child.pid = 0;
}

void releaseProgram(ChildProcess& child) {
    // Neither kills nor reaps the child.
    child.pid = 0;
}

bool waitForProcessExit(std::int64_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!isGone(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace tessaly::platform
