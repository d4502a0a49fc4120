#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessaly::service {

// The key that protects entry secrets and share passwords at rest (AES-256-GCM). It lives in its
// own file beside the database, readable by the service's user alone, so a copy of the database
// without the key reveals nothing.
class DataKey {
public:
    static constexpr std::size_t size = 32;
    static constexpr std::size_t nonceSize = 12;
    static constexpr std::size_t tagSize = 16;
    // A sealed value: one format byte, the nonce, the ciphertext, the tag.
    static constexpr std::size_t overhead = 1 + nonceSize + tagSize;

    explicit DataKey(const std::array<unsigned char, size>& bytes);
    ~DataKey();
    DataKey(const DataKey&) = delete;
    DataKey& operator=(const DataKey&) = delete;
    DataKey(DataKey&&) noexcept;
    DataKey& operator=(DataKey&&) noexcept;

    // Who may read the key file: its owner alone, checked here, or whoever the service manager
    // lets read its credentials (systemd gives them to root with an ACL for the service's user).
    enum class Access { OwnerOnly, ServiceManager };

    // Reads the key file. Throws std::runtime_error (naming the file and the reason) when it is
    // missing, not a regular file, not exactly 32 bytes long, or (for OwnerOnly) not owned by
    // this user or open to group or others.
    static DataKey load(const std::filesystem::path& file, Access access = Access::OwnerOnly);
    // Creates the key file with fresh random bytes, mode 0600; never replaces an existing file
    // (throws instead) and never leaves a partly written one behind.
    static DataKey create(const std::filesystem::path& file);

    // Encrypts under a fresh random nonce. `context` is authenticated, not stored: opening must
    // name the same context, so a value cannot be moved to another row or field unnoticed.
    std::string seal(std::string_view plaintext, std::string_view context) const;
    // nullopt when the value is malformed, was altered, or belongs to another context or key.
    std::optional<std::string> open(std::string_view sealed, std::string_view context) const;

private:
    class Contexts;

    std::array<unsigned char, size> bytes_{};
    std::unique_ptr<Contexts> contexts_;
};

} // namespace tessaly::service
