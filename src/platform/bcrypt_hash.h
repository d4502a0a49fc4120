#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The pieces behind verifyBcrypt, for the two implementations and their tests.
namespace tessaly::platform::bcrypt {

inline constexpr std::size_t saltBytes = 16;
inline constexpr std::size_t settingLength = 29; // "$2b$10$" and 22 characters of salt
inline constexpr std::size_t hashLength = 60;    // the setting and 31 characters of hash
inline constexpr int minCost = 4;
inline constexpr int maxCost = 31;

struct Setting {
    char revision = 'b'; // 'a', 'b' or 'y'
    int cost = 0;
    std::array<std::uint8_t, saltBytes> salt{};
    std::string_view text; // the first 29 characters of what was parsed
};

// A setting alone (29 characters) or a whole hash (60); strict about every character, including
// the unused low bits of the last salt and hash characters, so each value has one text form.
std::optional<Setting> parseSetting(std::string_view text);

// bcrypt's Base64: "./A-Za-z0-9", no padding.
std::string encodeBase64(const std::uint8_t* bytes, std::size_t size);
bool decodeBase64(std::string_view text, std::uint8_t* out, std::size_t size);

// The 60-character hash of the password under the setting, by our own implementation of the
// published algorithm. The password is used as bytes; callers keep NUL out of it.
std::string hashOwn(std::string_view password, const Setting& setting);

// The same through the system's implementation where there is one (libxcrypt on Linux), our
// own elsewhere; nullopt when the system refuses the setting.
std::optional<std::string> hashSystem(std::string_view password, const Setting& setting);

// Compares in time that depends on the lengths only, never on where the texts differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

// Overwrites memory in a way the compiler cannot drop as a dead store.
void wipe(void* data, std::size_t size);

} // namespace tessaly::platform::bcrypt
