#pragma once

#include <string_view>

namespace tessaly::platform {

enum class BcryptVerdict {
    Match,
    Mismatch,
    // The text is not a hash this verifier can run, so no password opens it.
    Unusable,
};

// Checks a password against a bcrypt hash in modular crypt form: "$2a$", "$2b$" or "$2y$", a
// two-digit cost from 04 to 31, then 22 characters of salt and 31 of hash in bcrypt's Base64.
// Anything else (the old "$2$", other schemes, a cut or padded string) is Unusable. Takes as long
// as 2^cost rounds of key setup demand, so it belongs on a worker thread.
//
// Only the first 72 bytes of the password count. "$2a$" is treated as "$2b$" for every length:
// the libraries that wrapped a long password's length at 256 in "$2a$" are not followed, so a
// hash verifies the same on every platform. A password with a NUL byte never matches.
BcryptVerdict verifyBcrypt(std::string_view password, std::string_view hash);

} // namespace tessaly::platform
