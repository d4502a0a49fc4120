/*
 * Runs the service as a child process and reads its figures from outside. Starting prepares a
 * private folder, spawns the program with its output going to a log file there, and polls that log
 * until the port appears. While the child runs, CPU time and memory come from its /proc entries;
 * request durations come from slices of the log. The process id ties this together: once it is
 * back at -1, the /proc figures are 0, so they must be read before stopping. The log stays
 * readable until the folder is removed.
 */
#include "service_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tessaly::bench {

namespace {

using Clock = std::chrono::steady_clock;

std::filesystem::path makePrivateFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessaly-load-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so afterwards the pattern holds the real
    // path. The folder is created with access for its owner only.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error(std::string("cannot create a temporary folder: ") + std::strerror(errno));
    return pattern;
}

// Reads the bytes from `from` up to, but not including, `to`. When `to` is not above `from`, as
// with the defaults, it reads on to the end of the file. A file that cannot be opened gives an
// empty string.
std::string readFile(const std::filesystem::path& file, std::uintmax_t from = 0, std::uintmax_t to = 0) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return {};
    if (to <= from) {
        // /proc files report no size: read them in pieces.
        std::string text;
        char piece[4096];
        in.seekg(static_cast<std::streamoff>(from));
        // The last piece is usually short, which makes read() fail although bytes arrived; the
        // gcount() test keeps that piece.
        while (in.read(piece, sizeof piece) || in.gcount() > 0)
            text.append(piece, static_cast<std::size_t>(in.gcount()));
        return text;
    }
    std::string text(static_cast<std::size_t>(to - from), '\0');
    in.seekg(static_cast<std::streamoff>(from));
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Cuts off the unread tail when the file ends before `to`.
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

std::string describeStatus(int status) {
    if (WIFEXITED(status))
        return "exit code " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("signal ") + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

} // namespace

ServiceProcess::ServiceProcess(std::filesystem::path program, std::vector<std::string> wrapper,
                               bool keepFolder)
    : m_program(std::move(program)), m_wrapper(std::move(wrapper)), m_keepFolder(keepFolder) {}

// Also covers a start that timed out: the child is still running then and its id is still set. The
// child is stopped before the folder is removed, since it works in there.
ServiceProcess::~ServiceProcess() {
    if (m_pid > 0)
        stop();
    if (!m_folder.empty() && !m_keepFolder) {
        // The error code overload is used because an exception must not leave a destructor; a
        // failed removal is ignored.
        std::error_code ec;
        std::filesystem::remove_all(m_folder, ec);
    }
}

void ServiceProcess::start(const std::string& transportKeyBase64, const std::vector<std::string>& arguments) {
    m_folder = makePrivateFolder();
    const auto keyFile = m_folder / "transport.key";
    {
        // The mode is given at creation, so the key is never readable by other users, not even
        // briefly.
        const int fd = ::open(keyFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0)
            throw std::runtime_error("cannot write the key file");
        const std::string line = transportKeyBase64 + "\n";
        const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        ::close(fd);
        if (!written)
            throw std::runtime_error("cannot write the key file");
    }
    const auto logFile = m_folder / "access.log";
    // Made here, not by the service, for a service on PostgreSQL too: it keeps its data key there.
    std::filesystem::create_directory(m_folder / "data");
    std::filesystem::permissions(m_folder / "data", std::filesystem::perms::owner_all);

    // The wrapper comes first and the program becomes its argument; without a wrapper the program
    // itself is args.front(). The caller's arguments come last.
    std::vector<std::string> args = m_wrapper;
    args.push_back(m_program.string());
    for (const std::string& arg :
         {std::string("--listen"), std::string("127.0.0.1:0"), std::string("--data"),
          (m_folder / "data").string(), std::string("--transport-key-file"), keyFile.string()})
        args.push_back(arg);
    args.insert(args.end(), arguments.begin(), arguments.end());
    // These pointers lead into the strings of `args`, so `args` must not change or go away before
    // the spawn. The closing null marks the end of the list.
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    const int rc = ::posix_spawnp(&m_pid, argv.front(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number instead of setting errno. The id is reset so that no
    // later call takes it for a running child.
    if (rc != 0) {
        m_pid = -1;
        throw std::runtime_error("cannot start " + args.front() + ": " + std::strerror(rc));
    }

    // A wrapped service (valgrind) takes a long time to come up.
    const auto deadline = Clock::now() + std::chrono::seconds(m_wrapper.empty() ? 30 : 300);
    while (Clock::now() < deadline) {
        int status = 0;
        // A child that ended early is reaped here, and its id is cleared because the system may
        // give it to another process.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            throw std::runtime_error("the service ended before listening (" + describeStatus(status) + ")");
        }
        std::istringstream lines(readFile(logFile));
        for (std::string line; std::getline(lines, line);) {
            const auto at = line.find("listening on ");
            const auto colon = line.rfind(':');
            if (at == std::string::npos || colon == std::string::npos || line.back() == ':')
                continue;
            m_port = static_cast<std::uint16_t>(std::stoul(line.substr(colon + 1)));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("the service did not report its port in time");
}

std::string ServiceProcess::stop() {
    if (m_pid <= 0)
        return "not running";
    ::kill(m_pid, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(m_wrapper.empty() ? 10 : 120);
    int status = 0;
    // Polls instead of blocking, so that the deadline can be checked. After SIGKILL a blocking
    // wait is fine, as that signal cannot be ignored.
    while (true) {
        const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid || done < 0)
            break;
        if (Clock::now() > deadline) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
            return "killed after SIGTERM was ignored";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_pid = -1;
    return describeStatus(status);
}

// Leaves `system` untouched when it returns early because no child is running or its stat file
// cannot be read.
double ServiceProcess::cpuSeconds(double* system) const {
    if (m_pid <= 0)
        return 0.0;
    const std::string stat = readFile("/proc/" + std::to_string(m_pid) + "/stat");
    // The command name may hold blanks; the fields after it start past the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return 0.0;
    // Skips the bracket and the blank after it: in "42 (my app) S 1 ..." reading begins at "S",
    // which is field 3. The loop then drops eleven fields, leaving utime, field 14, as the next
    // one.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    // Fields 3..13 (state .. cmajflt), then utime and stime.
    for (int i = 3; i <= 13 && (fields >> field); ++i) {
    }
    unsigned long long userTicks = 0;
    unsigned long long systemTicks = 0;
    fields >> userTicks >> systemTicks;
    // The kernel counts both times in clock ticks: at 100 ticks a second, 250 user and 50 system
    // ticks make 3.0 seconds.
    const auto ticksPerSecond = static_cast<double>(::sysconf(_SC_CLK_TCK));
    if (system != nullptr)
        *system = static_cast<double>(systemTicks) / ticksPerSecond;
    return static_cast<double>(userTicks + systemTicks) / ticksPerSecond;
}

double ServiceProcess::residentMiB() const {
    if (m_pid <= 0)
        return 0.0;
    std::istringstream lines(readFile("/proc/" + std::to_string(m_pid) + "/status"));
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("VmRSS:"))
            return std::strtod(line.c_str() + 6, nullptr) / 1024.0; // given in kB
    }
    return 0.0;
}

std::uintmax_t ServiceProcess::accessLogSize() const {
    std::error_code ec;
    const auto size = std::filesystem::file_size(m_folder / "access.log", ec);
    // A log that does not exist yet counts as size 0.
    return ec ? 0 : size;
}

std::vector<double> ServiceProcess::loggedDurations(std::uintmax_t from, std::uintmax_t to,
                                                    const std::string& method) const {
    // Lines look like "<time> GET /vaults 200 12.3ms".
    std::vector<double> durations;
    std::istringstream lines(readFile(m_folder / "access.log", from, to));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string time;
        std::string lineMethod;
        std::string path;
        std::string status;
        std::string duration;
        // Lines with fewer than five words, such as a bare "listening on" line, are skipped, as
        // are other methods.
        if (!(words >> time >> lineMethod >> path >> status >> duration) || lineMethod != method ||
            !duration.ends_with("ms"))
            continue;
        // strtod stops at the unit, so "12.3ms" gives 12.3. Values keep the order of the log.
        durations.push_back(std::strtod(duration.c_str(), nullptr));
    }
    return durations;
}

} // namespace tessaly::bench
