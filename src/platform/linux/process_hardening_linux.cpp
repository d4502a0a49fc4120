/*
 * Keeps the process's memory out of core dumps by two independent settings, trying the second even
 * when the first fails and appending each failure to the optional error text.
 */
#include "platform/process_hardening.h"

#include <cerrno>
#include <cstring>
#include <sys/prctl.h>
#include <sys/resource.h>

namespace tessaly::platform {

bool disableCoreDumps(std::string* error) {
    bool ok = true;
    const auto failed = [&](const char* step) {
        ok = false;
        if (error) {
            *error += std::string(error->empty() ? "" : "; ") + step + ": " + std::strerror(errno);
        }
    };
    // The hard limit is zero too, so an unprivileged process cannot raise it again.
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_CORE, &none) != 0) {
        failed("setrlimit(RLIMIT_CORE)");
    }
    // Also covers a core handler pipe (core_pattern "|..."), which ignores RLIMIT_CORE.
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        failed("prctl(PR_SET_DUMPABLE)");
    }
    return ok;
}

} // namespace tessaly::platform
