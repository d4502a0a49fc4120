#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessaly::platform {

// Protects small secrets (the session token) for the current user at rest.
// Protected values start with `protectedPrefix`, which a plain token never does, so a
// plain token left by an older run can still be recognised and used.
class SecretProtector {
public:
    virtual ~SecretProtector() = default;

    // The protected text form, prefix included; nullopt when protection is unavailable.
    virtual std::optional<std::string> protect(std::string_view plain) = 0;
    // The plain secret; nullopt when the value does not open (other user, lost key, tampering).
    virtual std::optional<std::string> unprotect(std::string_view protectedValue) = 0;
};

inline constexpr std::string_view protectedPrefix = "!tsly-protected:";

inline bool isProtectedValue(std::string_view value) { return value.starts_with(protectedPrefix); }

// The platform's protection: DPAPI on Windows; on Linux a key in the Secret Service, with a
// user-only key file under the user's data folder when no keyring answers.
std::unique_ptr<SecretProtector> createSecretProtector();

} // namespace tessaly::platform
