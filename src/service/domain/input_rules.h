#pragma once

#include <string>
#include <string_view>

namespace tessaly::service {

// In entry bodies, the value of `url` or `notes` that asks for the field to be emptied.
inline constexpr std::string_view removalMarker = "%remove%";

// The longest texts the service takes, in characters. Each lies far above real use; together
// they bound what one entry costs, and with the quotas what a vault's sync or a listing can.
inline constexpr std::size_t maxEmailLength = 254;            // the most an SMTP path carries (RFC 5321)
inline constexpr std::size_t maxAccountPasswordLength = 1024; // a passphrase of a hundred words
inline constexpr std::size_t maxVaultNameLength = 200;        // a card shows about 30
inline constexpr std::size_t maxVaultPasswordLength = 1024;   // bcrypt reads the first 72 bytes anyway
inline constexpr std::size_t maxEntryNameLength = 200;
inline constexpr std::size_t maxEntryUsernameLength = 500;  // e-mail addresses, customer numbers, ids
inline constexpr std::size_t maxEntryPasswordLength = 4096; // generated passwords, API keys, tokens
inline constexpr std::size_t maxEntryUrlLength = 8192;      // RFC 9110 asks servers for 8000 octets
inline constexpr std::size_t maxEntryNotesLength = 65536;   // a private SSH or PGP key, recovery codes
inline constexpr std::size_t maxSharePasswordLength = 256;  // ours are far shorter
inline constexpr std::size_t maxDeviceHashLength = 256;     // the app sends 64 hex digits

// Without leading and trailing blanks (space, tab, CR, LF, FF, VT).
std::string trimmed(std::string_view text);
// ASCII letters lowered; other bytes (UTF-8 included) unchanged.
std::string lowerAscii(std::string_view text);
// Characters (code points) of UTF-8 text; a stray byte counts as one.
std::size_t characterCount(std::string_view utf8);

// A plain "local@domain" address: a local part of printable characters without blanks and
// without the characters that need quoting, dots only between other characters; a domain of at
// least two dot-separated labels of letters, digits and inner hyphens (non-ASCII allowed for
// international names). Expects the address trimmed and lower-cased.
bool isValidEmail(std::string_view email);

// One of the ten vault icon names, compared exactly (callers lower-case first).
bool isVaultIconName(std::string_view name);

} // namespace tessaly::service
