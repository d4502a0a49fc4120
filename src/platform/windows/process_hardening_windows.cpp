#include "platform/process_hardening.h"

#include <windows.h>

#include <cstdio>
#include <string>

// Declared here: mingw-w64's werapi.h does not compile on its own (it uses types it never
// declares); the function itself is in wer.dll since Vista.
extern "C" HRESULT WINAPI WerAddExcludedApplication(PCWSTR exeName, BOOL allUsers);

namespace tessaly::platform {

bool disableCoreDumps(std::string* error) {
    // No "stopped working" dialog, whose report would carry a dump.
    SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    // Windows Error Reporting (and its LocalDumps) passes this program over, for this user.
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        if (error) {
            *error = "the program's path is not known; error reporting still covers it";
        }
        return false;
    }
    const HRESULT excluded = WerAddExcludedApplication(path, FALSE);
    if (FAILED(excluded)) {
        if (error) {
            *error = "WerAddExcludedApplication failed with 0x" + [excluded] {
                char text[9];
                std::snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(excluded));
                return std::string(text);
            }();
        }
        return false;
    }
    return true;
}

} // namespace tessaly::platform
