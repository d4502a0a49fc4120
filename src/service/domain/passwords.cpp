/*
 * Hashes and checks two kinds of password: account passwords with Argon2id, vault passwords with
 * bcrypt through crypt_r. Both kinds of hash carry their own salt and cost, so a check needs
 * nothing but the password and the stored text. The Argon2id cost for new hashes is process-wide
 * and sits behind costMutex together with the cached dummy hash. Errors while hashing throw,
 * errors while checking come back as false.
 */
#include "service/domain/passwords.h"

#include <argon2.h>
#include <array>
#include <crypt.h>
#include <cstring>
#include <memory>
#include <mutex>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <stdexcept>

namespace tessaly::service {

namespace {

constexpr std::size_t argon2SaltSize = 16;
constexpr std::size_t argon2HashSize = 32;
// The exponent of bcrypt's work factor: 10 means 2^10 = 1024 rounds, and each step up doubles the
// time.
constexpr unsigned long bcryptCost = 10;
constexpr std::size_t bcryptSaltBytes = 16;

// Guards the three variables below.
std::mutex costMutex;
AccountHashCost currentCost;
std::string dummyHash;
AccountHashCost dummyCost;

bool sameCost(const AccountHashCost& a, const AccountHashCost& b) {
    return a.timeCost == b.timeCost && a.memoryKiB == b.memoryKiB && a.parallelism == b.parallelism;
}

void fillRandom(unsigned char* out, std::size_t size) {
    // Throwing here keeps a hash from being made with a salt that is still all zeros.
    if (RAND_bytes(out, static_cast<int>(size)) != 1) {
        throw std::runtime_error("the random number generator failed");
    }
}

std::string hashWithCost(std::string_view password, const AccountHashCost& cost) {
    std::array<unsigned char, argon2SaltSize> salt{};
    fillRandom(salt.data(), salt.size());
    const std::size_t encodedSize = argon2_encodedlen(cost.timeCost, cost.memoryKiB, cost.parallelism,
                                                      salt.size(), argon2HashSize, Argon2_id);
    std::string encoded(encodedSize, '\0');
    const int rc = argon2id_hash_encoded(cost.timeCost, cost.memoryKiB, cost.parallelism, password.data(),
                                         password.size(), salt.data(), salt.size(), argon2HashSize,
                                         encoded.data(), encoded.size());
    if (rc != ARGON2_OK) {
        throw std::runtime_error(std::string("Argon2id hashing failed: ") + argon2_error_message(rc));
    }
    // argon2_encodedlen counts the terminating NUL as well. It has to be cut off, since
    // verifyAccountPassword refuses an encoding that contains one.
    encoded.resize(std::strlen(encoded.c_str()));
    return encoded;
}

// crypt_data is about 32 KiB: keep it off the worker threads' stacks, and wipe it afterwards
// since it held the password.
struct CryptScratch {
    // crypt_r expects its data zeroed before the first use.
    CryptScratch() : data(std::make_unique<crypt_data>()) { std::memset(data.get(), 0, sizeof(crypt_data)); }
    // Runs before the unique_ptr member frees the memory. Unlike a plain memset, OPENSSL_cleanse
    // is not optimised away.
    ~CryptScratch() { OPENSSL_cleanse(data.get(), sizeof(crypt_data)); }
    CryptScratch(const CryptScratch&) = delete;
    CryptScratch& operator=(const CryptScratch&) = delete;
    std::unique_ptr<crypt_data> data;
};

// crypt_r reports failure with a null pointer or a string starting with '*'.
bool cryptFailed(const char* result) {
    return result == nullptr || result[0] == '*';
}

} // namespace

void setAccountHashCost(const AccountHashCost& cost) {
    const std::lock_guard lock(costMutex);
    currentCost = cost;
}

AccountHashCost accountHashCost() {
    const std::lock_guard lock(costMutex);
    return currentCost;
}

std::string hashAccountPassword(std::string_view password) {
    // accountHashCost returns a copy, so the slow hashing runs without the lock and parallel calls
    // do not wait for each other.
    return hashWithCost(password, accountHashCost());
}

bool verifyAccountPassword(std::string_view password, std::string_view encoded) {
    // c_str() would end at an inner NUL, and only the part before it would be checked.
    if (encoded.find('\0') != std::string_view::npos) {
        return false;
    }
    const std::string encodedText(encoded);
    // Cost and salt are read from the encoding, so older hashes still verify after
    // setAccountHashCost.
    return argon2id_verify(encodedText.c_str(), password.data(), password.size()) == ARGON2_OK;
}

std::string dummyAccountPasswordHash() {
    // Held during the hashing too, so callers arriving together wait for one hash instead of each
    // making their own. hashAccountPassword cannot be used below: it would lock costMutex a second
    // time.
    const std::lock_guard lock(costMutex);
    if (dummyHash.empty() || !sameCost(dummyCost, currentCost)) {
        std::array<unsigned char, 32> secret{};
        fillRandom(secret.data(), secret.size());
        dummyHash = hashWithCost(
            std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size()), currentCost);
        OPENSSL_cleanse(secret.data(), secret.size());
        dummyCost = currentCost;
    }
    return dummyHash;
}

std::string hashVaultPassword(std::string_view password) {
    if (password.find('\0') != std::string_view::npos) {
        throw std::invalid_argument("a vault password must not contain a NUL character");
    }
    std::array<char, bcryptSaltBytes> random{};
    fillRandom(reinterpret_cast<unsigned char*>(random.data()), random.size());
    std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
    if (cryptFailed(crypt_gensalt_rn("$2b$", bcryptCost, random.data(), static_cast<int>(random.size()),
                                     setting.data(), static_cast<int>(setting.size())))) {
        throw std::runtime_error("bcrypt salt generation failed");
    }
    const std::string text(password);
    CryptScratch scratch;
    const char* result = crypt_r(text.c_str(), setting.data(), scratch.data.get());
    if (cryptFailed(result)) {
        throw std::runtime_error("bcrypt hashing failed");
    }
    // The result points into scratch; the returned string is copied from it before scratch is
    // wiped.
    return result;
}

bool verifyVaultPassword(std::string_view password, std::string_view hash) {
    // "$2b$10$" alone takes 7 characters. Testing only "$2" also admits the other bcrypt variants,
    // such as "$2a" and "$2y".
    if (hash.size() < 7 || hash.substr(0, 2) != "$2" || hash.find('\0') != std::string_view::npos ||
        password.find('\0') != std::string_view::npos) {
        return false;
    }
    const std::string text(password);
    const std::string setting(hash);
    CryptScratch scratch;
    // The whole stored hash serves as the setting: crypt_r takes variant, cost and salt from its
    // start and makes the hash anew.
    const char* result = crypt_r(text.c_str(), setting.c_str(), scratch.data.get());
    if (cryptFailed(result)) {
        return false;
    }
    const std::size_t size = std::strlen(result);
    // CRYPTO_memcmp reads `size` bytes from both sides, so the lengths have to match first.
    return size == setting.size() && CRYPTO_memcmp(result, setting.data(), size) == 0;
}

} // namespace tessaly::service
