// The restart helper: started by the app's restart button, it waits for the app to end, moves
// the downloaded and verified files into the application folder and starts the new version,
// or puts the previous files back and starts the previous version.
#include "updater/update_apply.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include "platform/windows/windows_text.h"

#include <shellapi.h>
#endif

namespace {

std::vector<std::string> commandLine([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
    std::vector<std::string> arguments;
#ifdef _WIN32
    // The narrow argv is in the ANSI code page; the folder's name may not fit it.
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    for (int i = 1; wide && i < count; ++i) {
        arguments.push_back(tessaly::platform::narrow(wide[i]));
    }
    LocalFree(wide);
#else
    for (int i = 1; i < argc; ++i) {
        arguments.emplace_back(argv[i]);
    }
#endif
    return arguments;
}

std::string timestamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    char text[32] = {};
    std::tm parts{};
#ifdef _WIN32
    gmtime_s(&parts, &now);
#else
    gmtime_r(&now, &parts);
#endif
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

} // namespace

int main(int argc, char** argv) {
    using namespace tessaly::updater;
    std::string error;
    const auto options = parseArguments(commandLine(argc, argv), &error);
    if (!options) {
        std::fprintf(stderr, "tessaly-updater: %s\n", error.c_str());
        return 2;
    }
    // The log stays in the application folder, beside the files it describes.
    std::ofstream log(options->appDir / "update.log", std::ios::app);
    const auto write = [&log](const std::string& line) { log << timestamp() << ' ' << line << std::endl; };
    switch (applyUpdate(*options, write)) {
    case Outcome::Updated:
        return 0;
    case Outcome::RolledBack:
        return 1;
    case Outcome::NothingApplied:
        break;
    }
    return 3;
}
