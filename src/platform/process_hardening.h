#pragma once

#include <string>

namespace tessaly::platform {

// Keeps this process's memory out of crash dumps: a dump of a password manager holds the vault it
// had open. Linux: no core file (RLIMIT_CORE 0) and not dumpable, which also keeps other processes
// of the same user from attaching to it or reading its memory. Windows: no crash dialog and no
// Windows Error Reporting for this program, so no report dump is taken. Returns false, with the
// reason in `error`, when the system refused a step; the steps that worked stay in force.
bool disableCoreDumps(std::string* error = nullptr);

} // namespace tessaly::platform
