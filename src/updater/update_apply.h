#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessaly::updater {

// What the restart helper is asked to do: once the running app (`waitPid`) has ended, move the
// verified files of "update/files" listed in "update/ready.txt" into the application folder,
// start the new version and keep the replaced files until it has confirmed its start.
struct ApplyOptions {
    std::filesystem::path appDir;
    std::int64_t waitPid = 0;
    std::string exe; // the app's executable, relative to appDir
    std::chrono::milliseconds exitWait{std::chrono::seconds(60)};
    std::chrono::milliseconds startWait{std::chrono::seconds(60)};
};

enum class Outcome {
    Updated,        // the new version runs and confirmed its start
    RolledBack,     // the old files are back and the old version was started
    NothingApplied, // the app did not end, or nothing valid was waiting; nothing was changed
};

// Whether `path` ("/"-separated) names a place inside the application folder: relative, no
// root or drive, no empty, "." or ".." segment, no ":" or control characters, not the update
// folder.
bool isSafeRelativePath(const std::string& path);

// Parses the command line: --app-dir DIR --wait-pid PID --exe NAME [--start-timeout MS].
std::optional<ApplyOptions> parseArguments(const std::vector<std::string>& arguments, std::string* error);

// Runs the update; every step is reported through `log`.
Outcome applyUpdate(const ApplyOptions& options, const std::function<void(const std::string&)>& log);

// The flag the helper starts a new version with, and the file the version writes once it runs.
inline constexpr const char* confirmFlag = "--confirm-update";
inline constexpr const char* confirmFile = "started";

} // namespace tessaly::updater
