#pragma once

#include <array>
#include <cstddef>
#include <openssl/crypto.h>
#include <optional>
#include <string>
#include <string_view>

namespace tessaly::platform {

// A 256-bit protection key that wipes itself when it goes away.
class SecretKey {
public:
    static constexpr std::size_t size = 32;

    SecretKey() = default;
    SecretKey(const SecretKey&) = default;
    SecretKey& operator=(const SecretKey&) = default;
    ~SecretKey() { OPENSSL_cleanse(m_bytes.data(), m_bytes.size()); }

    unsigned char* data() { return m_bytes.data(); }
    const unsigned char* data() const { return m_bytes.data(); }

    // A fresh key from the system's secure random source; nullopt when that fails.
    static std::optional<SecretKey> generate();
    static std::optional<SecretKey> fromBytes(std::string_view bytes);

private:
    std::array<unsigned char, size> m_bytes{};
};

enum class KeyStatus {
    Found,
    Missing,
    Failed,
};

struct KeyLookup {
    KeyStatus status = KeyStatus::Failed;
    SecretKey key;
    // Why the key could not be used; never contains key material.
    std::string error;
};

// AES-256-GCM with a fresh 12-byte nonce: returns nonce || ciphertext || tag.
std::optional<std::string> sealWithKey(const SecretKey& key, std::string_view associatedData,
                                       std::string_view plain);
// Opens what sealWithKey made; nullopt when the tag does not match or the input is malformed.
std::optional<std::string> openWithKey(const SecretKey& key, std::string_view associatedData,
                                       std::string_view sealed);

} // namespace tessaly::platform
