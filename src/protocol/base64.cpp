/*
 * Encodes bytes as padded Base64 and decodes it strictly, with tables built at compile time. The
 * encoder looks up two characters per 12 bits; the decoder maps each character to its 6-bit value
 * or to a marker for invalid ones. Whole groups go through a fast loop in both directions, and a
 * shorter last group is handled after it. Each byte string has exactly one text that the decoder
 * accepts.
 */
#include "protocol/envelope.h"

#include <array>
#include <cstring>

namespace tessaly::protocol {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Real values end at 63, so the top bit appears only in this marker and survives when values are
// combined with OR.
constexpr std::uint8_t invalid = 0xFF;

constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
    std::array<std::uint8_t, 256> table{};
    for (auto& v : table)
        v = invalid;
    for (std::uint8_t i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(alphabet[i])] = i;
    return table;
}

constexpr auto decodeTable = makeDecodeTable();

// Two output characters for each 12-bit value, so a 3-byte group takes two lookups.
constexpr std::array<char, 8192> makePairTable() {
    std::array<char, 8192> table{};
    for (std::size_t i = 0; i < 4096; ++i) {
        // Entry 1 holds "AB": its upper six bits are 0 and its lower six are 1.
        table[2 * i] = alphabet[i >> 6];
        table[2 * i + 1] = alphabet[i & 63];
    }
    return table;
}

constexpr auto pairTable = makePairTable();

} // namespace

std::string base64Encode(const std::uint8_t* data, std::size_t size) {
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.resize((size + 2) / 3 * 4);
    base64EncodeTo(out.data(), data, size);
    return out;
}

// `out` must have room for (size + 2) / 3 * 4 characters; no terminator is written.
void base64EncodeTo(char* out, const std::uint8_t* data, std::size_t size) {
    char* o = out;
    const char* pairs = pairTable.data();
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        // "Man" is 0x4D616E: the upper half 0x4D6 gives "TW" and the lower half 0x16E gives "Fu".
        const std::uint32_t n =
            (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        std::memcpy(o, pairs + 2 * (n >> 12), 2);
        std::memcpy(o + 2, pairs + 2 * (n & 0xFFF), 2);
        o += 4;
    }
    const std::size_t rest = size - i;
    if (rest > 0) {
        // The missing bytes count as zero bits, which the decoder insists on.
        std::uint32_t n = std::uint32_t{data[i]} << 16;
        if (rest == 2)
            n |= std::uint32_t{data[i + 1]} << 8;
        o[0] = alphabet[(n >> 18) & 63];
        o[1] = alphabet[(n >> 12) & 63];
        o[2] = rest == 2 ? alphabet[(n >> 6) & 63] : '=';
        o[3] = '=';
    }
}

std::optional<Bytes> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    if (text.empty())
        return Bytes{};

    std::size_t padding = 0;
    if (text.back() == '=')
        padding = text[text.size() - 2] == '=' ? 2 : 1;

    // "TQ==" has a padding of 2 and gives 4 / 4 * 3 - 2 = 1 byte.
    Bytes out(text.size() / 4 * 3 - padding);
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    std::uint8_t* o = out.data();
    const std::size_t fullQuads = text.size() / 4 - (padding > 0 ? 1 : 0);

    // Invalid characters, "=" among them, have the top bit set; they are looked for once, after
    // the loop, which then runs without a branch per group.
    std::uint8_t seen = 0;
    for (std::size_t q = 0; q < fullQuads; ++q, in += 4, o += 3) {
        const std::uint8_t a = decodeTable[in[0]], b = decodeTable[in[1]], c = decodeTable[in[2]],
                           d = decodeTable[in[3]];
        seen |= a | b | c | d;
        const std::uint32_t n =
            (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
        o[0] = static_cast<std::uint8_t>(n >> 16);
        o[1] = static_cast<std::uint8_t>(n >> 8);
        o[2] = static_cast<std::uint8_t>(n);
    }
    // Bytes already written from bad input are discarded with `out`.
    if (seen & 0x80)
        return std::nullopt;

    if (padding > 0) {
        const std::uint8_t a = decodeTable[in[0]], b = decodeTable[in[1]];
        // With two padding characters the third is "=", which the table would report as invalid,
        // so it is not looked up.
        const std::uint8_t c = padding == 1 ? decodeTable[in[2]] : 0;
        if ((a | b | c) & 0x80)
            return std::nullopt;
        // Only the canonical encoding is accepted: the bits below the last byte must be zero.
        if (padding == 2 && (b & 0x0F) != 0)
            return std::nullopt;
        if (padding == 1 && (c & 0x03) != 0)
            return std::nullopt;
        // For "TQ==", a is 19 and b is 16: 76 | 1 = 77, the letter M. "TR==" would give the same
        // byte and was refused above.
        o[0] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
        if (padding == 1)
            o[1] = static_cast<std::uint8_t>((b << 4) | (c >> 2));
    }
    return out;
}

} // namespace tessaly::protocol
