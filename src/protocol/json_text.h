#pragma once

#include "protocol/envelope.h"

#include <optional>
#include <string>
#include <string_view>

namespace tessaly::protocol {

// Envelope bodies can be megabytes of text (long notes). These two do what Json::dump() and
// Json::parse() do, with the same results, but scan long strings a word at a time instead of
// a character at a time.

// Compact JSON text, byte for byte what Json::dump() writes. Throws EnvelopeError when a string
// in the value is not UTF-8.
std::string toJsonText(const Json& value);

// Parses like Json::parse(): the same values with the same kinds of number, and the same texts
// refused (malformed JSON, strings that are not UTF-8, numbers out of double range). Stricter in
// two points: a NUL byte outside a string is refused rather than read as the end of the text,
// and nesting deeper than maxJsonDepth is refused.
inline constexpr int maxJsonDepth = 1000;
std::optional<Json> parseJsonText(std::string_view text);

} // namespace tessaly::protocol
