/*
 * Flushes files with fsync and makes a rename durable by syncing the folder that holds the new
 * name. Failures leave their cause in errno, which has to survive until fail turns it into text.
 */
#include "platform/durable_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace tessaly::platform {

namespace {

bool fail(std::string* error, const std::string& what) {
    if (error) {
        *error = what + ": " + std::strerror(errno);
    }
    return false;
}

bool fsyncRetrying(int fd) {
    for (;;) {
        if (::fsync(fd) == 0) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

} // namespace

bool syncFileToDisk(int fd, std::string* error) {
    if (fd < 0) {
        errno = EBADF;
        return fail(error, "fsync");
    }
    return fsyncRetrying(fd) || fail(error, "fsync");
}

bool replaceFileDurably(const std::string& from, const std::string& to, std::string* error) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return fail(error, "rename");
    }
    std::string folder = std::filesystem::path(to).parent_path().string();
    // A bare file name has no parent path and lies in the current folder.
    if (folder.empty()) {
        folder = ".";
    }
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        return fail(error, "open folder " + folder);
    }
    const bool synced = fsyncRetrying(dirFd);
    // close may overwrite errno before fail reads it.
    const int savedErrno = errno;
    ::close(dirFd);
    errno = savedErrno;
    // On failure here the rename has already happened: `to` names the new file.
    return synced || fail(error, "fsync folder " + folder);
}

} // namespace tessaly::platform
