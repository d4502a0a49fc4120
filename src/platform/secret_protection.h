#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessaly::platform {

// Protects small secrets (the session token) for the current user at rest.
// Protected values start with `protectedPrefix`, which a plain token never does, so a
// plain token left by an older run can still be recognised and used.
//
// Form of a protected value: prefix, scheme marker, Base64 (standard alphabet, padded):
//   "!tsly-protected:dpapi:"   + Base64(DPAPI blob)                  Windows, current user
//   "!tsly-protected:keyring:" + Base64(nonce || ciphertext || tag)  Linux, key in the Secret Service
//   "!tsly-protected:keyfile:" + Base64(nonce || ciphertext || tag)  Linux, key in the user-only key file
// The Linux schemes seal with AES-256-GCM under a random 256-bit key (12-byte nonce, 16-byte tag,
// prefix and marker as associated data). The marker names the key's home, so unprotect looks for
// the key where protect found it.
class SecretProtector {
public:
    virtual ~SecretProtector() = default;

    // The protected text form, prefix included; nullopt when protection is unavailable.
    virtual std::optional<std::string> protect(std::string_view plain) = 0;
    // The plain secret; nullopt when the value does not open (other user, lost key, tampering).
    virtual std::optional<std::string> unprotect(std::string_view protectedValue) = 0;
};

inline constexpr std::string_view protectedPrefix = "!tsly-protected:";

inline bool isProtectedValue(std::string_view value) {
    return value.starts_with(protectedPrefix);
}

// Where the Linux protector keeps its key. Windows ignores these: DPAPI holds its keys itself.
struct SecretProtectorOptions {
    // Folder of the fallback key file. Empty: the user's data folder, $XDG_DATA_HOME/tessaly or
    // ~/.local/share/tessaly. The folder is created (and kept) with mode 0700, the file with 0600.
    std::filesystem::path keyFileFolder;
    // Whether to keep the key in the Secret Service when one answers.
    bool useKeyring = true;
    // Longest time one protect or unprotect waits for the Secret Service, so that a keyring that
    // hangs or waits for an unlock prompt cannot block the caller; after it the key file is used.
    std::chrono::milliseconds keyringTimeout = std::chrono::seconds(5);
};

// The platform's protection: DPAPI on Windows; on Linux a key in the Secret Service, with a
// user-only key file under the user's data folder when no keyring answers.
std::unique_ptr<SecretProtector> createSecretProtector();
std::unique_ptr<SecretProtector> createSecretProtector(const SecretProtectorOptions& options);

} // namespace tessaly::platform
