/*
 * Takes and releases an exclusive lock on a whole file through its C runtime descriptor.
 */
#include "platform/file_lock.h"
#include "platform/windows/windows_text.h"

#include <cstdint>
#include <io.h>

namespace tessaly::platform {

namespace {

HANDLE handleOf(int fd) {
    if (fd < 0) {
        return INVALID_HANDLE_VALUE;
    }
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

} // namespace

bool lockFileDescriptor(int fd) {
    const HANDLE handle = handleOf(fd);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    OVERLAPPED whole{};
    // Waits until the lock is granted, as no fail-immediately flag is passed.
    return LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole) != FALSE;
}

void unlockFileDescriptor(int fd) {
    const HANDLE handle = handleOf(fd);
    if (handle == INVALID_HANDLE_VALUE) {
        return;
    }
    // Offset zero and both lengths must match those in lockFileDescriptor, because Windows unlocks
    // only the exact range locked.
    OVERLAPPED whole{};
    UnlockFileEx(handle, 0, MAXDWORD, MAXDWORD, &whole);
}

} // namespace tessaly::platform
