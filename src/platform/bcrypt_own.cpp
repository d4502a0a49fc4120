// bcrypt from its published description: the expensive Blowfish key schedule (EksBlowfishSetup)
// followed by 64 encryptions of "OrpheanBeholderScryDoubt".
#include "platform/bcrypt_hash.h"
#include "platform/blowfish_pi_tables.h"

#include <algorithm>

namespace tessaly::platform::bcrypt {

namespace {

constexpr std::size_t subkeyCount = 18;
constexpr std::size_t maxKeyBytes = 72;
constexpr int magicEncryptions = 64;
constexpr std::string_view magic = "OrpheanBeholderScryDoubt";
constexpr std::size_t magicWords = 6;
constexpr std::size_t digestBytes = 23;

using SubkeyWords = std::array<std::uint32_t, subkeyCount>;

// Plain arrays rather than std::array: the rounds run 2^cost times and unoptimised builds would
// otherwise call an operator[] per table look-up.
struct BlowfishState {
    std::uint32_t p[subkeyCount];
    std::uint32_t s[4][256];

    BlowfishState() {
        std::copy(blowfish::initialSubkeys.begin(), blowfish::initialSubkeys.end(), p);
        for (std::size_t box = 0; box < 4; ++box) {
            std::copy(blowfish::initialSBoxes[box].begin(), blowfish::initialSBoxes[box].end(), s[box]);
        }
    }

    std::uint32_t f(std::uint32_t x) const {
        return ((s[0][x >> 24] + s[1][(x >> 16) & 0xff]) ^ s[2][(x >> 8) & 0xff]) + s[3][x & 0xff];
    }

    // Sixteen Feistel rounds, two per step so the halves never need swapping.
    void encrypt(std::uint32_t& left, std::uint32_t& right) const {
        std::uint32_t l = left;
        std::uint32_t r = right;
        for (std::size_t i = 0; i < 16; i += 2) {
            l ^= p[i];
            r ^= f(l);
            r ^= p[i + 1];
            l ^= f(r);
        }
        left = r ^ p[17];
        right = l ^ p[16];
    }

    // Fills `words` with successive encryptions of a running block. With a salt, each block is
    // first mixed with the next two salt words, cycling through all four across the subkeys and
    // the S-boxes.
    void fill(std::uint32_t* words, std::size_t count, std::uint32_t& left, std::uint32_t& right,
              const std::uint32_t* salt, std::size_t& next) const {
        for (std::size_t i = 0; i < count; i += 2) {
            if (salt) {
                left ^= salt[next];
                right ^= salt[next + 1];
                next = (next + 2) % 4;
            }
            encrypt(left, right);
            words[i] = left;
            words[i + 1] = right;
        }
    }

    // Blowfish's key expansion; without a salt it is the cipher's plain key schedule.
    void expand(const std::uint32_t* key, const std::uint32_t* salt) {
        for (std::size_t i = 0; i < subkeyCount; ++i) {
            p[i] ^= key[i];
        }
        std::uint32_t left = 0;
        std::uint32_t right = 0;
        std::size_t next = 0;
        fill(p, subkeyCount, left, right, salt, next);
        for (auto& box : s) {
            fill(box, 256, left, right, salt, next);
        }
    }
};

std::uint32_t bigEndianWord(const std::uint8_t* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           std::uint32_t{bytes[3]};
}

// The key is the password with its terminating NUL, repeated to fill the 18 subkeys; past 72
// bytes the password is cut and the NUL never reached.
SubkeyWords passwordWords(std::string_view password) {
    const std::size_t used = password.size() < maxKeyBytes ? password.size() : maxKeyBytes;
    const std::size_t cycle = used + 1;
    SubkeyWords words{};
    std::size_t at = 0;
    for (auto& word : words) {
        std::uint32_t value = 0;
        for (int b = 0; b < 4; ++b) {
            const std::uint8_t byte = at < used ? static_cast<std::uint8_t>(password[at]) : 0;
            value = (value << 8) | byte;
            at = (at + 1) % cycle;
        }
        word = value;
    }
    return words;
}

} // namespace

std::string hashOwn(std::string_view password, const Setting& setting) {
    std::array<std::uint32_t, 4> salt{};
    for (std::size_t i = 0; i < salt.size(); ++i) {
        salt[i] = bigEndianWord(setting.salt.data() + 4 * i);
    }
    SubkeyWords saltKey{};
    for (std::size_t i = 0; i < saltKey.size(); ++i) {
        saltKey[i] = salt[i % 4];
    }
    SubkeyWords key = passwordWords(password);

    BlowfishState state;
    state.expand(key.data(), salt.data());
    const std::uint64_t rounds = std::uint64_t{1} << setting.cost;
    for (std::uint64_t round = 0; round < rounds; ++round) {
        state.expand(key.data(), nullptr);
        state.expand(saltKey.data(), nullptr);
    }

    std::array<std::uint32_t, magicWords> text{};
    for (std::size_t i = 0; i < magicWords; ++i) {
        text[i] = bigEndianWord(reinterpret_cast<const std::uint8_t*>(magic.data()) + 4 * i);
    }
    for (int n = 0; n < magicEncryptions; ++n) {
        for (std::size_t i = 0; i < magicWords; i += 2) {
            state.encrypt(text[i], text[i + 1]);
        }
    }
    std::array<std::uint8_t, magicWords * 4> digest{};
    for (std::size_t i = 0; i < magicWords; ++i) {
        digest[4 * i] = static_cast<std::uint8_t>(text[i] >> 24);
        digest[4 * i + 1] = static_cast<std::uint8_t>(text[i] >> 16);
        digest[4 * i + 2] = static_cast<std::uint8_t>(text[i] >> 8);
        digest[4 * i + 3] = static_cast<std::uint8_t>(text[i]);
    }

    std::string out;
    out.reserve(hashLength);
    out += setting.text;
    out += encodeBase64(digest.data(), digestBytes);

    wipe(&state, sizeof state);
    wipe(key.data(), sizeof key);
    wipe(text.data(), sizeof text);
    wipe(digest.data(), digest.size());
    return out;
}

} // namespace tessaly::platform::bcrypt
