#include "platform/durable_file.h"
#include "platform/windows/windows_text.h"

#include <io.h>

namespace tessaly::platform {

namespace {

bool fail(std::string* error, const char* what, DWORD code) {
    if (error) {
        *error = std::string(what) + ": " + windowsErrorText(code);
    }
    return false;
}

} // namespace

bool syncFileToDisk(int fd, std::string* error) {
    const HANDLE handle = fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE) {
        return fail(error, "FlushFileBuffers", ERROR_INVALID_HANDLE);
    }
    return FlushFileBuffers(handle) != FALSE || fail(error, "FlushFileBuffers", GetLastError());
}

bool replaceFileDurably(const std::string& from, const std::string& to, std::string* error) {
    // Windows has no fsync of a folder; the write-through move is its way of making a renamed
    // name durable.
    const std::wstring source = widen(from);
    const std::wstring target = widen(to);
    return MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE ||
           fail(error, "MoveFileExW", GetLastError());
}

} // namespace tessaly::platform
