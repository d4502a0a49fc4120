/*
 * Checks a password against a stored bcrypt hash and holds the helpers the hashing code shares.
 * verifyBcrypt parses the stored text, has hashSystem compute the hash again under the same
 * setting, and compares the two texts. That comparison works because parsing rejects any text with
 * stray bits, so equal hashes under one setting have equal spelling.
 */
#include "platform/bcrypt.h"

#include "platform/bcrypt_hash.h"

namespace tessaly::platform {

namespace bcrypt {

namespace {

constexpr std::string_view alphabet = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t saltChars = 22;
constexpr std::size_t digestBytes = 23;

int sextet(char c) {
    const std::size_t at = alphabet.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The hash part must be 31 characters that decode, with the unused bits of the last one clear:
// a string whose hash part cannot be produced by any password is not a hash.
bool validDigestText(std::string_view text) {
    std::array<std::uint8_t, digestBytes> bytes{};
    return decodeBase64(text, bytes.data(), bytes.size());
}

} // namespace

std::string encodeBase64(const std::uint8_t* bytes, std::size_t size) {
    std::string out;
    // Rounds up without padding: 16 bytes take 66 / 3 = 22 characters, 23 bytes take 94 / 3 = 31.
    out.reserve((size * 4 + 2) / 3);
    for (std::size_t i = 0; i < size; i += 3) {
        const std::uint32_t b0 = bytes[i];
        const std::uint32_t b1 = i + 1 < size ? bytes[i + 1] : 0;
        const std::uint32_t b2 = i + 2 < size ? bytes[i + 2] : 0;
        const std::uint32_t group = (b0 << 16) | (b1 << 8) | b2;
        out += alphabet[(group >> 18) & 0x3f];
        out += alphabet[(group >> 12) & 0x3f];
        if (i + 1 < size) {
            out += alphabet[(group >> 6) & 0x3f];
        }
        if (i + 2 < size) {
            out += alphabet[group & 0x3f];
        }
    }
    return out;
}

bool decodeBase64(std::string_view text, std::uint8_t* out, std::size_t size) {
    if (text.size() != (size * 4 + 2) / 3) {
        return false;
    }
    std::uint32_t buffer = 0;
    int bits = 0;
    std::size_t written = 0;
    for (const char c : text) {
        const int value = sextet(c);
        if (value < 0) {
            return false;
        }
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[written++] = static_cast<std::uint8_t>(buffer >> bits);
            // Keeps just the bits not yet written out. After 22 characters (132 bits) for 16
            // bytes, four are left over; the final test requires them to be zero.
            buffer &= (1u << bits) - 1;
        }
    }
    return written == size && buffer == 0;
}

std::optional<Setting> parseSetting(std::string_view text) {
    // Must come first: the fixed positions read below exist in both accepted lengths.
    if (text.size() != settingLength && text.size() != hashLength) {
        return std::nullopt;
    }
    if (text[0] != '$' || text[1] != '2' || text[3] != '$' || text[6] != '$') {
        return std::nullopt;
    }
    Setting setting;
    setting.revision = text[2];
    if (setting.revision != 'a' && setting.revision != 'b' && setting.revision != 'y') {
        return std::nullopt;
    }
    if (!isDigit(text[4]) || !isDigit(text[5])) {
        return std::nullopt;
    }
    setting.cost = (text[4] - '0') * 10 + (text[5] - '0');
    if (setting.cost < minCost || setting.cost > maxCost) {
        return std::nullopt;
    }
    if (!decodeBase64(text.substr(7, saltChars), setting.salt.data(), setting.salt.size())) {
        return std::nullopt;
    }
    if (text.size() == hashLength && !validDigestText(text.substr(settingLength))) {
        return std::nullopt;
    }
    // A view into the caller's text, not a copy, so that text must outlive the Setting.
    setting.text = text.substr(0, settingLength);
    return setting;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    // Collects the differing bits of every pair; leaving at the first difference would show in the
    // timing how far the texts agree.
    unsigned difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
    }
    return difference == 0;
}

void wipe(void* data, std::size_t size) {
    // Writes through volatile count as visible effects, so they stay even when the memory is never
    // read again.
    volatile auto* bytes = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = 0;
    }
}

} // namespace bcrypt

BcryptVerdict verifyBcrypt(std::string_view password, std::string_view hash) {
    const std::optional<bcrypt::Setting> setting = bcrypt::parseSetting(hash);
    // parseSetting also takes a bare 29-character setting, which has no hash part to compare with.
    if (!setting || hash.size() != bcrypt::hashLength) {
        return BcryptVerdict::Unusable;
    }
    // An implementation that reads the password as a C string would stop at the NUL, and "abc\0x"
    // would then match the hash of "abc".
    if (password.find('\0') != std::string_view::npos) {
        return BcryptVerdict::Mismatch;
    }
    std::optional<std::string> computed = bcrypt::hashSystem(password, *setting);
    if (!computed) {
        return BcryptVerdict::Unusable;
    }
    const bool same = bcrypt::constantTimeEqual(*computed, hash);
    // Has to follow the comparison, which still reads these characters.
    bcrypt::wipe(computed->data(), computed->size());
    return same ? BcryptVerdict::Match : BcryptVerdict::Mismatch;
}

} // namespace tessaly::platform
