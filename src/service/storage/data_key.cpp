/*
 * Loads or creates a 32-byte key file, then encrypts and decrypts strings under that key with
 * AES-256-GCM. load() and create() each return a DataKey holding its own copy of the bytes. seal()
 * and open() take a keyed cipher context from the object's pool, set the nonce, pass the context
 * string and then the text through it, and give it back after success. That pool is the state
 * which concurrent seal() and open() calls share, and a mutex guards its lists. Trouble with the
 * key file or with encryption throws, while a value that fails to decrypt yields nullopt.
 */
#include "service/storage/data_key.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tessaly::service {

namespace {

// First byte of each sealed value. open() refuses a value that starts with another number, so
// changing this makes values sealed earlier unreadable.
constexpr unsigned char formatVersion = 1;

std::runtime_error keyError(const std::filesystem::path& file, const std::string& reason) {
    return std::runtime_error("data key file " + file.string() + ": " + reason);
}

std::string errnoText() {
    return std::strerror(errno);
}

// Owns one descriptor and closes it on leaving scope, so the throws in load() and create() do not
// leak it. A negative number means nothing is owned: open() failed, or release() has handed the
// descriptor over.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Lets unique_ptr free a context on early returns and exceptions. EVP_CIPHER_CTX_free also clears
// the key material the context holds.
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Fetched once: looking the cipher up on every call is a measurable cost when a listing opens
// thousands of values.
const EVP_CIPHER* aesGcm() {
    // The static is initialised once, even when several threads arrive together, and is kept for
    // the life of the process because contexts go on using it. A failed fetch is remembered as
    // null too, so later calls throw as well.
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (cipher == nullptr) {
        throw std::runtime_error("AES-256-GCM is not available");
    }
    return cipher;
}

const unsigned char* bytesOf(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

// write() may accept only part of the data, so the loop moves on by what was taken: if 20 of 32
// bytes go out, the next call offers the remaining 12. An interrupted call is repeated.
bool writeAll(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

// Cipher contexts that already hold the key schedule. Setting a context up and freeing it again
// costs as much as opening a short value, and a listing opens thousands of them.
class DataKey::Contexts {
public:
    enum class Direction { Encrypt, Decrypt };

    Contexts() = default;
    Contexts(const Contexts&) = delete;
    Contexts& operator=(const Contexts&) = delete;
    // Frees the idle contexts. One that is in use belongs to the CipherCtx of the call that took
    // it.
    ~Contexts() {
        for (auto* ctx : encrypt_) {
            EVP_CIPHER_CTX_free(ctx);
        }
        for (auto* ctx : decrypt_) {
            EVP_CIPHER_CTX_free(ctx);
        }
    }

    // A keyed context for `direction`, or null when OpenSSL fails.
    CipherCtx take(Direction direction, const unsigned char* key) {
        {
            // The lock covers only the look into the list; making a context and expanding the key
            // below run without it, so they do not hold up other threads.
            const std::lock_guard lock(mutex_);
            auto& idle = direction == Direction::Encrypt ? encrypt_ : decrypt_;
            if (!idle.empty()) {
                // Once popped, the context belongs to this caller alone, so two threads cannot set
                // nonces on the same one.
                CipherCtx ctx(idle.back());
                idle.pop_back();
                return ctx;
            }
        }
        CipherCtx ctx(EVP_CIPHER_CTX_new());
        if (!ctx) {
            return nullptr;
        }
        // Sets cipher and key but no nonce, which seal() or open() supplies for each message. A
        // pooled context skips this step and ignores `key`, so one pool must serve a single key.
        const int ok = direction == Direction::Encrypt
                           ? EVP_EncryptInit_ex2(ctx.get(), aesGcm(), key, nullptr, nullptr)
                           : EVP_DecryptInit_ex2(ctx.get(), aesGcm(), key, nullptr, nullptr);
        return ok == 1 ? std::move(ctx) : nullptr;
    }

    // Callers give back only contexts whose last use succeeded; the others are freed.
    void giveBack(Direction direction, CipherCtx ctx) {
        const std::lock_guard lock(mutex_);
        auto& idle = direction == Direction::Encrypt ? encrypt_ : decrypt_;
        // If 20 threads seal at once, 20 contexts come back: 16 are kept and the other 4 are freed
        // as their `ctx` goes out of scope.
        if (idle.size() < maxIdle) {
            idle.push_back(ctx.release());
        }
    }

private:
    static constexpr std::size_t maxIdle = 16;
    std::mutex mutex_;
    // Kept apart by direction, because a context is initialised either for encrypting or for
    // decrypting.
    std::vector<EVP_CIPHER_CTX*> encrypt_;
    std::vector<EVP_CIPHER_CTX*> decrypt_;
};

// Copies the key, so the caller's array still holds it and is the caller's to wipe, as load() and
// create() do.
DataKey::DataKey(const std::array<unsigned char, size>& bytes)
    : bytes_(bytes), contexts_(std::make_unique<Contexts>()) {}

DataKey::~DataKey() {
    // A plain memset on an object about to die may be optimised away; OPENSSL_cleanse is not.
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

// Moving a std::array of bytes only copies it, so the source has to be wiped by hand. The source
// also loses its pool, which seal() and open() dereference: afterwards it may only be destroyed or
// assigned to.
DataKey::DataKey(DataKey&& other) noexcept : bytes_(other.bytes_), contexts_(std::move(other.contexts_)) {
    OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
}

DataKey& DataKey::operator=(DataKey&& other) noexcept {
    // Without this test, assigning an object to itself would wipe its own key.
    if (this != &other) {
        bytes_ = other.bytes_;
        // The pool must change together with the key: the old contexts hold the old key's
        // schedule. This assignment frees them.
        contexts_ = std::move(other.contexts_);
        OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
    }
    return *this;
}

DataKey DataKey::load(const std::filesystem::path& file, Access access) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        throw keyError(file, "cannot be opened (" + errnoText() + ")");
    }
    struct stat st {};
    // Examines the open descriptor, not the path, so the checks below concern the very file that
    // is read, even if the name is pointed elsewhere meanwhile.
    if (::fstat(fd.get(), &st) != 0) {
        throw keyError(file, "cannot be examined (" + errnoText() + ")");
    }
    if (!S_ISREG(st.st_mode)) {
        throw keyError(file, "is not a regular file");
    }
    if (access == Access::OwnerOnly && st.st_uid != ::geteuid()) {
        throw keyError(file, "is owned by another user; it must belong to the user running the service");
    }
    // Mode 0640 leaves 040 under this mask and is refused; 0600 and 0400 leave 0 and pass.
    if (access == Access::OwnerOnly && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        throw keyError(file, "is accessible to group or others; restrict it with chmod 600");
    }
    // The size must match exactly: a key followed by a newline has 33 bytes and is refused.
    if (st.st_size != static_cast<off_t>(size)) {
        throw keyError(file,
                       "has " + std::to_string(st.st_size) + " bytes, expected " + std::to_string(size));
    }
    std::array<unsigned char, size> bytes{};
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd.get(), bytes.data() + got, size - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the file ended early, for instance because it was shortened after the size
        // check.
        if (n <= 0) {
            OPENSSL_cleanse(bytes.data(), bytes.size());
            throw keyError(file, "cannot be read");
        }
        got += static_cast<std::size_t>(n);
    }
    DataKey key(bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return key;
}

DataKey DataKey::create(const std::filesystem::path& file) {
    // Written under a temporary name and published with link(), which fails rather than replace
    // an existing key: a crash never leaves a short key file, and a concurrent start never
    // overwrites the key another one already uses.
    auto temporary = file;
    // Appends to the whole name, so "dir/key" becomes "dir/key.new". Staying in the same directory
    // keeps both names on one file system, which link() needs.
    temporary += ".new";
    ::unlink(temporary.c_str()); // a leftover from an interrupted start holds no key in use
    Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        throw keyError(file, "cannot be created (" + errnoText() + ")");
    }
    // The umask could have taken the owner's read bit away.
    if (::fchmod(fd.get(), 0600) != 0) {
        ::unlink(temporary.c_str());
        throw keyError(file, "cannot be restricted to its owner (" + errnoText() + ")");
    }
    std::array<unsigned char, size> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        ::unlink(temporary.c_str());
        throw keyError(file, "the random number generator failed");
    }
    // The data is flushed before link() gives it the final name, so that name does not appear
    // ahead of its contents.
    const bool written = writeAll(fd.get(), bytes.data(), bytes.size()) && ::fsync(fd.get()) == 0;
    // release() comes first so that the destructor does not close the same number again, and the
    // result counts because close() can report a late write error.
    const bool closed = ::close(fd.release()) == 0;
    if (!written || !closed) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
        ::unlink(temporary.c_str());
        throw keyError(file, "cannot be written (" + errnoText() + ")");
    }
    if (::link(temporary.c_str(), file.c_str()) != 0) {
        // Saved before the unlink below, which may change errno.
        const std::string reason = errnoText();
        OPENSSL_cleanse(bytes.data(), bytes.size());
        ::unlink(temporary.c_str());
        throw keyError(file, "cannot be created (" + reason + ")");
    }
    ::unlink(temporary.c_str());
    // A bare file name has no parent path; its directory is the current one.
    const auto directory = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    // Flushing the directory makes the new name itself last through a crash. Failure here is
    // ignored, since the key file is already complete and in place.
    Fd dirFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.get() >= 0) {
        ::fsync(dirFd.get());
    }
    DataKey key(bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return key;
}

std::string DataKey::seal(std::string_view plaintext, std::string_view context) const {
    // For a 5-byte text this is 29 + 5 = 34 bytes: the format at 0, the nonce at 1 to 12, the
    // ciphertext at 13 to 17, the tag at 18 to 33.
    std::string out(overhead + plaintext.size(), '\0');
    auto* base = reinterpret_cast<unsigned char*>(out.data());
    base[0] = formatVersion;
    unsigned char* nonce = base + 1;
    unsigned char* body = nonce + nonceSize;
    unsigned char* tag = body + plaintext.size();
    // GCM must not see the same nonce twice under one key, so without random bytes nothing is
    // encrypted.
    if (RAND_bytes(nonce, static_cast<int>(nonceSize)) != 1) {
        throw std::runtime_error("the random number generator failed");
    }
    CipherCtx ctx = contexts_->take(Contexts::Direction::Encrypt, bytes_.data());
    int len = 0;
    // The default GCM IV length is 12 bytes, the size used here. Setting the IV restarts the
    // context for a new message under the key it holds.
    const bool ok = ctx && EVP_EncryptInit_ex2(ctx.get(), nullptr, nullptr, nonce, nullptr) == 1 &&
                    EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytesOf(context),
                                      static_cast<int>(context.size())) == 1 &&
                    EVP_EncryptUpdate(ctx.get(), body, &len, bytesOf(plaintext),
                                      static_cast<int>(plaintext.size())) == 1 &&
                    EVP_EncryptFinal_ex(ctx.get(), body + len, &len) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagSize), tag) == 1;
    if (!ok) {
        throw std::runtime_error("AES-256-GCM encryption failed");
    }
    contexts_->giveBack(Contexts::Direction::Encrypt, std::move(ctx));
    return out;
}

std::optional<std::string> DataKey::open(std::string_view sealed, std::string_view context) const {
    // The length test comes first: it guards the read of sealed[0] and keeps the subtraction below
    // from wrapping. A value of exactly 29 bytes has an empty body.
    if (sealed.size() < overhead || static_cast<unsigned char>(sealed[0]) != formatVersion) {
        return std::nullopt;
    }
    const unsigned char* nonce = bytesOf(sealed) + 1;
    const unsigned char* body = nonce + nonceSize;
    const std::size_t bodySize = sealed.size() - overhead;
    std::array<unsigned char, tagSize> tag{};
    // Copied because EVP_CIPHER_CTX_ctrl takes a non-const pointer.
    std::memcpy(tag.data(), body + bodySize, tagSize);
    std::string plaintext(bodySize, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plaintext.data());
    CipherCtx ctx = contexts_->take(Contexts::Direction::Decrypt, bytes_.data());
    int len = 0;
    const bool ok =
        ctx && EVP_DecryptInit_ex2(ctx.get(), nullptr, nullptr, nonce, nullptr) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytesOf(context), static_cast<int>(context.size())) ==
            1 &&
        EVP_DecryptUpdate(ctx.get(), out, &len, body, static_cast<int>(bodySize)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagSize), tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), out + len, &len) == 1;
    // The text is written out before the final call compares the tag, so on failure it is
    // unverified and gets wiped, not returned. The context is freed instead of going back to the
    // pool.
    if (!ok) {
        OPENSSL_cleanse(plaintext.data(), plaintext.size());
        return std::nullopt;
    }
    contexts_->giveBack(Contexts::Direction::Decrypt, std::move(ctx));
    return plaintext;
}

} // namespace tessaly::service
