/*
 * Keeps a secret key in a file inside a folder private to the user, and reads it back or creates
 * it on request. Both entry points first open and check the folder, then reach the key file
 * relative to that descriptor, so a folder swapped under the same path afterwards has no effect.
 * Creation reads first, generates a key only when none exists, and publishes it in a way that
 * cannot replace an existing file; a process that loses this race uses the winner's key. The
 * status in KeyLookup separates a missing key from a failure.
 */
#include "platform/linux/key_file.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tessaly::platform {

namespace {

// Owns one descriptor and closes it on each early return. Copying is deleted because two owners
// would close the same number twice.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    int get() const { return m_fd; }
    // Leaves -1 behind, so the destructor does not close a descriptor that now belongs to the
    // caller.
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

KeyLookup failed(std::string error) {
    KeyLookup lookup;
    lookup.status = KeyStatus::Failed;
    lookup.error = std::move(error);
    return lookup;
}

std::string errnoText(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

// A relative HOME is passed over, since it would depend on the current folder; the password entry
// of the effective user is tried next. Empty when neither gives an absolute path.
std::string homeFolder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return home;
    }
    // The strings of `entry` live in this buffer, so pw_dir has to be copied into the returned
    // string before the function ends.
    std::array<char, 4096> buffer{};
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return found->pw_dir;
    }
    return {};
}

// Creates the missing folders on the way to `folder`, each for the user alone.
bool createFolders(const std::filesystem::path& folder, std::string& error) {
    std::filesystem::path partial;
    // For /home/u/.local this tries /, /home, /home/u and /home/u/.local in turn. Folders that
    // already exist keep their mode.
    for (const auto& part : folder) {
        partial /= part;
        // mkdir can fail with something other than EEXIST for a folder that exists, for example on
        // a read-only file system, so only a path that is not a folder counts as an error.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            // Saved at once because the stat below may overwrite errno.
            const int mkdirError = errno;
            struct stat info {};
            if (::stat(partial.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
                error = errnoText("cannot create " + partial.string(), mkdirError);
                return false;
            }
        }
    }
    return true;
}

// Opens the key folder without following a symbolic link, and makes sure only the user can use it.
int openKeyFolder(const std::filesystem::path& folder, bool create, std::string& error, bool& missing) {
    missing = false;
    if (create && !createFolders(folder, error)) {
        return -1;
    }
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) {
        missing = errno == ENOENT;
        error = errnoText("cannot open " + folder.string(), errno);
        return -1;
    }
    // Owner and mode are taken from the open descriptor, not the path, so they describe the very
    // folder that is used later.
    struct stat info {};
    if (::fstat(dir.get(), &info) != 0) {
        error = errnoText("cannot inspect " + folder.string(), errno);
        return -1;
    }
    if (info.st_uid != ::geteuid()) {
        error = folder.string() + " belongs to another user";
        return -1;
    }
    // A looser folder is tightened, also when only reading: 0755 becomes 0700. The mask includes
    // the set-id and sticky bits, so 02700 is reset too.
    if ((info.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0) {
        error = errnoText("cannot restrict " + folder.string(), errno);
        return -1;
    }
    return dir.release();
}

KeyLookup readKeyAt(int dirFd, const std::filesystem::path& folder) {
    const std::string where = (folder / KeyFile::fileName).string();
    Fd file(::openat(dirFd, KeyFile::fileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) {
        if (errno == ENOENT) {
            KeyLookup lookup;
            lookup.status = KeyStatus::Missing;
            return lookup;
        }
        return failed(errnoText("cannot open " + where, errno));
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        return failed(errnoText("cannot inspect " + where, errno));
    }
    // Modes 0600 and 0400 pass; 0640 fails because 0640 & 077 leaves 040. Unlike the folder, the
    // file is not repaired: others may already have read the key.
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
        return failed(where + " is not a key file that only this user can read");
    }
    if (info.st_size != static_cast<off_t>(SecretKey::size)) {
        return failed(where + " has the wrong size");
    }
    KeyLookup lookup;
    std::size_t done = 0;
    // One read may return fewer bytes than asked for. End of file here means the file shrank after
    // the size check, and a partial key is never reported as found.
    while (done < SecretKey::size) {
        const ssize_t n = ::read(file.get(), lookup.key.data() + done, SecretKey::size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            return failed("cannot read " + where);
        }
    }
    lookup.status = KeyStatus::Found;
    return lookup;
}

bool writeAll(int fd, const unsigned char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Publishes the key under its final name in one step: written to a private temporary file first,
// then linked, so no reader ever sees a partly written key and a concurrent creator cannot be overwritten.
// Returns 0, or the errno of the failed step (EEXIST: another process got there first).
int publishKey(int dirFd, const SecretKey& key) {
    std::array<unsigned char, 8> salt{};
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
        return EIO;
    }
    std::string tempName = std::string(".") + KeyFile::fileName + ".";
    for (unsigned char c : salt) {
        std::array<char, 3> hex{};
        std::snprintf(hex.data(), hex.size(), "%02x", c);
        tempName += hex.data();
    }
    // The random suffix keeps concurrent creators apart, and O_EXCL makes an existing name an
    // error instead of reusing that file.
    Fd temp(::openat(dirFd, tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (temp.get() < 0) {
        return errno;
    }
    int result = 0;
    // The umask can remove bits from the mode given to openat, so it is set again explicitly. The
    // fsync comes before the link so that the final name does not appear ahead of the content on
    // disk.
    if (::fchmod(temp.get(), 0600) != 0 || !writeAll(temp.get(), key.data(), SecretKey::size) ||
        ::fsync(temp.get()) != 0) {
        result = errno != 0 ? errno : EIO;
    } else if (::linkat(dirFd, tempName.c_str(), dirFd, KeyFile::fileName, 0) != 0) {
        result = errno;
        // Some file systems have no hard links; an exclusive rename is just as atomic there.
        if (result == EPERM || result == ENOTSUP || result == ENOSYS) {
            // RENAME_NOREPLACE reports EEXIST for a taken name just as linkat does, so the caller
            // handles both ways alike.
            result = ::renameat2(dirFd, tempName.c_str(), dirFd, KeyFile::fileName, RENAME_NOREPLACE) == 0
                         ? 0
                         : errno;
        }
    }
    ::unlinkat(dirFd, tempName.c_str(), 0);
    // Syncing the file covers its content; the new name is an entry in the folder, which needs a
    // sync of its own.
    if (result == 0) {
        ::fsync(dirFd);
    }
    return result;
}

} // namespace

KeyFile::KeyFile(std::filesystem::path folder)
    : m_folder(folder.empty() ? defaultFolder() : std::move(folder)) {}

std::filesystem::path KeyFile::defaultFolder() {
    if (const char* dataHome = std::getenv("XDG_DATA_HOME"); dataHome != nullptr && dataHome[0] == '/') {
        return std::filesystem::path(dataHome) / "tessaly";
    }
    const std::string home = homeFolder();
    if (home.empty()) {
        return {};
    }
    return std::filesystem::path(home) / ".local" / "share" / "tessaly";
}

// Creates nothing: a missing folder and a missing file both give Missing.
KeyLookup KeyFile::read() const {
    if (m_folder.empty()) {
        return failed("no folder for the key file");
    }
    std::string error;
    bool missing = false;
    Fd dir(openKeyFolder(m_folder, false, error, missing));
    if (dir.get() < 0) {
        if (missing) {
            KeyLookup lookup;
            lookup.status = KeyStatus::Missing;
            return lookup;
        }
        return failed(error);
    }
    return readKeyAt(dir.get(), m_folder);
}

KeyLookup KeyFile::readOrCreate() const {
    if (m_folder.empty()) {
        return failed("no folder for the key file");
    }
    std::string error;
    bool missing = false;
    Fd dir(openKeyFolder(m_folder, true, error, missing));
    if (dir.get() < 0) {
        return failed(error);
    }
    KeyLookup existing = readKeyAt(dir.get(), m_folder);
    // A failed read also ends here, so a key file with the wrong size, owner or mode is reported
    // and not replaced by a new key.
    if (existing.status != KeyStatus::Missing) {
        return existing;
    }
    auto key = SecretKey::generate();
    if (!key) {
        return failed("no secure random source");
    }
    const int published = publishKey(dir.get(), *key);
    // Another process published its key after the read above. The key generated here is dropped
    // and the published one read, so both processes work with the same key.
    if (published == EEXIST) {
        return readKeyAt(dir.get(), m_folder);
    }
    if (published != 0) {
        return failed(errnoText("cannot write the key file in " + m_folder.string(), published));
    }
    KeyLookup created;
    created.status = KeyStatus::Found;
    created.key = *key;
    return created;
}

} // namespace tessaly::platform
