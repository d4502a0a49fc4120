/*
 * Produces random identifiers, tokens and share passwords, and hashes data with SHA-256. The
 * random values all draw on one helper that either fills its array or throws. The identifier,
 * token and digest then pass through a shared hex writer, while the password maps bytes onto its
 * alphabet.
 */
#include "service/domain/ids.h"

#include <array>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdexcept>

namespace tessaly::service {

namespace {

template <std::size_t N> std::array<unsigned char, N> randomBytes() {
    std::array<unsigned char, N> bytes{};
    // The array starts zeroed, so ignoring a failure here would hand out predictable values.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("the random number generator failed");
    }
    return bytes;
}

void appendHex(std::string& out, const unsigned char* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0f]);
    }
}

} // namespace

std::string newUuid() {
    auto bytes = randomBytes<16>();
    // The masks fix six bits and leave 122 random: 0xab in byte 6 becomes 0x4b, and 0xff in byte 8
    // becomes 0xbf.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40); // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80); // RFC 4122 variant
    std::string out;
    out.reserve(36);
    appendHex(out, bytes.data(), 4);
    out.push_back('-');
    appendHex(out, bytes.data() + 4, 2);
    out.push_back('-');
    appendHex(out, bytes.data() + 6, 2);
    out.push_back('-');
    appendHex(out, bytes.data() + 8, 2);
    out.push_back('-');
    appendHex(out, bytes.data() + 10, 6);
    return out;
}

std::string newToken() {
    const auto bytes = randomBytes<32>();
    std::string out;
    out.reserve(64);
    appendHex(out, bytes.data(), bytes.size());
    return out;
}

std::string sha256Hex(std::string_view data) {
    std::array<unsigned char, 32> digest{};
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
        size != digest.size()) {
        throw std::runtime_error("SHA-256 failed");
    }
    std::string out;
    out.reserve(64);
    appendHex(out, digest.data(), digest.size());
    return out;
}

// With 56 characters the limit is 256 - 32 = 224, so each character matches exactly four byte
// values: 223 picks index 55, while 230 is dropped.
std::string newSharePassword() {
    constexpr std::size_t alphabetSize = sharePasswordAlphabet.size();
    // Bytes at or above the largest multiple of the alphabet size are redrawn, so that
    // `byte % alphabetSize` is uniform.
    constexpr unsigned limit = 256 - 256 % alphabetSize;
    std::string out;
    out.reserve(sharePasswordLength);
    // Redraws can leave a batch of 32 short of enough usable bytes, so batches repeat until the
    // password is full. Bytes left over after that are ignored.
    while (out.size() < sharePasswordLength) {
        const auto bytes = randomBytes<32>();
        for (const unsigned char b : bytes) {
            if (b < limit && out.size() < sharePasswordLength) {
                out.push_back(sharePasswordAlphabet[b % alphabetSize]);
            }
        }
    }
    return out;
}

} // namespace tessaly::service
