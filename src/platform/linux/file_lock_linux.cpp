/*
 * Wraps flock as a blocking exclusive lock; a wait cut short by a signal (EINTR) starts over.
 */
#include "platform/file_lock.h"

#include <cerrno>
#include <sys/file.h>

namespace tessaly::platform {

bool lockFileDescriptor(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_EX) == 0) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

void unlockFileDescriptor(int fd) {
    ::flock(fd, LOCK_UN);
}

} // namespace tessaly::platform
