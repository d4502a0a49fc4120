#pragma once

#include <string>
#include <string_view>

namespace tessaly::service {

// All values come from OpenSSL's CSPRNG; each throws std::runtime_error when it cannot deliver.

// A random (version 4) UUID in lower-case canonical form, e.g. "3f2a...-4...-a...".
std::string newUuid();

// A bearer token: 256 random bits as 64 lower-case hex digits. Only its sha256Hex is stored.
std::string newToken();

// Lower-case hex SHA-256 of the bytes of `data`.
std::string sha256Hex(std::string_view data);

// The characters a share password is drawn from: letters and digits without the look-alikes
// 0/O/o and 1/l/I, so a person can read it out and type it without guessing.
inline constexpr std::string_view sharePasswordAlphabet =
    "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789";
inline constexpr std::size_t sharePasswordLength = 12;

// A single-use share password: sharePasswordLength characters, each uniform over the alphabet.
std::string newSharePassword();

} // namespace tessaly::service
