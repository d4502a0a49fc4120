/*
 * Turns a secret into printable text and back, with the key held either in the keyring or in a key
 * file. Protecting tries the keyring first and falls back to the file, then records the choice as
 * a marker in the text. Unprotecting follows that marker to one store and never tries the other.
 * The header built from the marker is also authenticated, so both directions must build it
 * identically.
 */
#include "platform/base64.h"
#include "platform/linux/key_file.h"
#include "platform/linux/keyring_key_store.h"
#include "platform/secret_protection.h"

namespace tessaly::platform {

namespace {

constexpr std::string_view keyringScheme = "keyring";
constexpr std::string_view keyFileScheme = "keyfile";

std::string headerFor(std::string_view scheme) {
    // For "keyfile" this gives "!tsly-protected:keyfile:". Stored values depend on these exact
    // bytes, so a change here makes them unreadable.
    return std::string(protectedPrefix) + std::string(scheme) + ":";
}

class LinuxSecretProtector final : public SecretProtector {
public:
    explicit LinuxSecretProtector(const SecretProtectorOptions& options)
        : m_keyFile(options.keyFileFolder), m_useKeyring(options.useKeyring),
          m_timeout(options.keyringTimeout) {}

    std::optional<std::string> protect(std::string_view plain) override {
        if (m_useKeyring) {
            // Missing and Failed are treated alike: either one moves on to the key file.
            const KeyLookup fromKeyring = m_keyring.readOrCreate(deadline());
            if (fromKeyring.status == KeyStatus::Found) {
                return seal(keyringScheme, fromKeyring.key, plain);
            }
        }
        // No keyring answered: the user-only key file keeps the token away from other users.
        const KeyLookup fromFile = m_keyFile.readOrCreate();
        if (fromFile.status == KeyStatus::Found) {
            return seal(keyFileScheme, fromFile.key, plain);
        }
        return std::nullopt;
    }

    std::optional<std::string> unprotect(std::string_view protectedValue) override {
        if (!isProtectedValue(protectedValue)) {
            return std::nullopt;
        }
        const std::string_view rest = protectedValue.substr(protectedPrefix.size());
        // In "!tsly-protected:keyfile:QUJD" the rest is "keyfile:QUJD", so the colon is at 7 and
        // "QUJD" is the Base64 part.
        const auto colon = rest.find(':');
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view scheme = rest.substr(0, colon);
        auto sealed = base64Decode(rest.substr(colon + 1));
        if (!sealed) {
            return std::nullopt;
        }
        // Uses read rather than readOrCreate, since a newly made key could not open an existing
        // value. A keyring value is refused when the keyring is switched off.
        KeyLookup lookup;
        if (scheme == keyringScheme && m_useKeyring) {
            lookup = m_keyring.read(deadline());
        } else if (scheme == keyFileScheme) {
            lookup = m_keyFile.read();
        } else {
            return std::nullopt;
        }
        if (lookup.status != KeyStatus::Found) {
            return std::nullopt;
        }
        return openWithKey(lookup.key, headerFor(scheme), *sealed);
    }

private:
    // Computed afresh for each operation, so each gets the full timeout; the steady clock ignores
    // changes to the system time.
    KeyringKeyStore::Deadline deadline() const { return std::chrono::steady_clock::now() + m_timeout; }

    static std::optional<std::string> seal(std::string_view scheme, const SecretKey& key,
                                           std::string_view plain) {
        const std::string header = headerFor(scheme);
        auto sealed = sealWithKey(key, header, plain);
        if (!sealed) {
            return std::nullopt;
        }
        return header + base64Encode(*sealed);
    }

    KeyFile m_keyFile;
    KeyringKeyStore m_keyring;
    bool m_useKeyring;
    std::chrono::milliseconds m_timeout;
};

} // namespace

std::unique_ptr<SecretProtector> createSecretProtector(const SecretProtectorOptions& options) {
    return std::make_unique<LinuxSecretProtector>(options);
}

} // namespace tessaly::platform
