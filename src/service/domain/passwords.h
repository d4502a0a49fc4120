#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessaly::service {

// Argon2id cost. The default is the common baseline for interactive logins (2 passes over
// 19 MiB, one lane); tests lower it so that many sign-ups stay quick.
struct AccountHashCost {
    std::uint32_t timeCost = 2;
    std::uint32_t memoryKiB = 19456;
    std::uint32_t parallelism = 1;
};

// The cost used by hashAccountPassword and dummyAccountPasswordHash from now on, process-wide.
void setAccountHashCost(const AccountHashCost& cost);
AccountHashCost accountHashCost();

// Argon2id in its encoded form ("$argon2id$v=19$m=...,t=...,p=...$salt$hash"), fresh 16-byte salt.
std::string hashAccountPassword(std::string_view password);
// False for a wrong password and for anything that is not a valid Argon2id encoding.
bool verifyAccountPassword(std::string_view password, std::string_view encoded);
// A hash at the current cost of a password nobody knows. Verifying against it for an unknown
// e-mail address makes that login take as long as one with a wrong password.
std::string dummyAccountPasswordHash();

// bcrypt "$2b$10$..." with a fresh salt, the form the client checks with crypt_r. bcrypt reads
// at most 72 bytes of the password. Throws std::invalid_argument for a password holding a NUL
// byte (crypt would silently cut it there).
std::string hashVaultPassword(std::string_view password);
// Compares in constant time; false for a mismatch, an empty or malformed hash, or a NUL byte.
bool verifyVaultPassword(std::string_view password, std::string_view hash);

} // namespace tessaly::service
