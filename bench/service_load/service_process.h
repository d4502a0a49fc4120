#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tessaly::bench {

// The service under test, started as a child process on 127.0.0.1 with a fresh data folder and
// transport key in a private temporary folder. Its access log (stdout) goes to a file there,
// which the benchmark reads back for the service's own view of each request's duration.
class ServiceProcess {
public:
    // `wrapper` is put in front of the command, e.g. {"valgrind", "--tool=callgrind"}.
    ServiceProcess(std::filesystem::path program, std::vector<std::string> wrapper, bool keepFolder);
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // Writes the key file, starts the program (with `arguments` after the usual ones) and waits
    // for its "listening on" line. Throws std::runtime_error when it does not come up.
    void start(const std::string& transportKeyBase64, const std::vector<std::string>& arguments = {});
    // SIGTERM, then SIGKILL if it has not ended after a while. Returns the exit status text.
    std::string stop();

    std::uint16_t port() const { return m_port; }
    pid_t pid() const { return m_pid; }
    const std::filesystem::path& folder() const { return m_folder; }

    // User plus system CPU seconds the service has used so far; with `system`, the system
    // (kernel) part alone goes there too.
    double cpuSeconds(double* system = nullptr) const;
    // Its resident memory now, in MiB.
    double residentMiB() const;
    // Size of the access log so far; lines between two sizes belong to what ran in between.
    std::uintmax_t accessLogSize() const;
    // Durations in milliseconds of the logged requests with `method` between two log sizes.
    std::vector<double> loggedDurations(std::uintmax_t from, std::uintmax_t to,
                                        const std::string& method) const;

private:
    std::filesystem::path m_program;
    std::vector<std::string> m_wrapper;
    bool m_keepFolder;
    std::filesystem::path m_folder;
    pid_t m_pid = -1;
    std::uint16_t m_port = 0;
};

} // namespace tessaly::bench
