#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessaly::platform {

// A program this process started and may wait for.
struct ChildProcess {
    std::int64_t pid = 0;
    void* handle = nullptr; // the process handle on Windows; unused on Linux
};

// Starts `program` with `arguments` (passed as they are, no shell) in `workingDir`, with its
// standard input empty; nullopt when it could not be started.
std::optional<ChildProcess> startProgram(const std::filesystem::path& program,
                                         const std::vector<std::string>& arguments,
                                         const std::filesystem::path& workingDir);

// Whether a started program still runs. Once it has ended its resources are released.
bool isRunning(ChildProcess& child);

// Ends a started program and releases it.
void killProgram(ChildProcess& child);

// Releases a started program that is left running on its own.
void releaseProgram(ChildProcess& child);

// Waits until process `pid` (not necessarily ours) has ended; false when it still runs after
// `timeout`.
bool waitForProcessExit(std::int64_t pid, std::chrono::milliseconds timeout);

} // namespace tessaly::platform
