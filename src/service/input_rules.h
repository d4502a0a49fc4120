#pragma once

#include <string>
#include <string_view>

namespace tessaly::service {

// In entry bodies, the value of `url` or `notes` that asks for the field to be emptied.
inline constexpr std::string_view removalMarker = "%remove%";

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
