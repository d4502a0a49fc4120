#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessaly::platform {

// Standard Base64 with padding, for the payload of protected values.
std::string base64Encode(std::string_view bytes);
// Strict decoding: only the standard alphabet, length a multiple of four, padding only at the
// end and unused bits zero, so each byte string has exactly one accepted text form.
std::optional<std::string> base64Decode(std::string_view text);

} // namespace tessaly::platform
