/*
 * Turns a Json value into compact text in one buffer. A recursive estimate of the length sizes the
 * buffer, then a recursive writer appends each value to it. Strings take most of the care: a first
 * pass validates and counts, and a second runs only when something needs escaping. Every writer
 * appends at the end of the shared string, so the order of calls is the order of the text.
 */
#include "protocol/json_scan.h"
#include "protocol/json_text.h"

#include <charconv>
#include <cstring>

namespace tessaly::protocol {

using namespace detail;

namespace {

// Sizes the first reservation only, so a wrong guess costs a reallocation and not correctness. The
// 4 per member stands for two quotes, a colon and a comma, and escapes are not counted. For
// {"a":1} it gives 2 + 1 + 4 + 24 = 31.
std::size_t estimatedSize(const Json& value) {
    switch (value.type()) {
    case Json::value_t::object: {
        std::size_t size = 2;
        for (const auto& member : value.get_ref<const Json::object_t&>())
            size += member.first.size() + 4 + estimatedSize(member.second);
        return size;
    }
    case Json::value_t::array: {
        std::size_t size = 2;
        for (const Json& item : value.get_ref<const Json::array_t&>())
            size += 1 + estimatedSize(item);
        return size;
    }
    case Json::value_t::string:
        return value.get_ref<const std::string&>().size() + 2;
    default:
        return 24;
    }
}

char* writeEscape(char* o, unsigned char c) {
    static constexpr char hex[] = "0123456789abcdef";
    *o++ = '\\';
    if (c == '"' || c == '\\') {
        *o++ = static_cast<char>(c);
        return o;
    }
    switch (c) {
    case '\b':
        *o++ = 'b';
        break;
    case '\f':
        *o++ = 'f';
        break;
    case '\n':
        *o++ = 'n';
        break;
    case '\r':
        *o++ = 'r';
        break;
    case '\t':
        *o++ = 't';
        break;
    default:
        *o++ = 'u';
        *o++ = '0';
        *o++ = '0';
        *o++ = hex[c >> 4];
        *o++ = hex[c & 0x0F];
    }
    return o;
}

// Validation finishes before anything of this string reaches out, so a throw leaves no part of it
// behind.
void writeString(std::string& out, const std::string& text) {
    const char* const begin = text.data();
    const char* const end = begin + text.size();

    // First pass: check UTF-8 and bound what escaping adds (at most five bytes each).
    std::size_t escapes = 0;
    for (const char* p = begin; p != end;) {
        if (end - p >= blockSize) {
            const BlockMasks masks = classify(p);
            if (masks.nonAscii == 0) {
                escapes += bitCount(masks.escaped);
                p += blockSize;
                continue;
            }
            // Count the escapes before the first non-ASCII byte, then check that sequence.
            const std::ptrdiff_t ascii = firstBit(masks.nonAscii);
            // The mask keeps only the bits below the first non-ASCII byte: with ascii = 3 it is
            // 0b111. Later escapes in the block are left out because the scan resumes after that
            // one sequence and will meet them again.
            escapes += bitCount(masks.escaped & ((1u << ascii) - 1));
            p += ascii;
        }
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x80) {
            const std::size_t length = utf8SequenceLength(p, end);
            if (length == 0)
                throw EnvelopeError("text to be sealed is not UTF-8");
            p += length;
        } else {
            escapes += isEscaped(c) ? 1 : 0;
            ++p;
        }
    }

    if (escapes == 0) {
        out.push_back('"');
        out.append(begin, end);
        out.push_back('"');
        return;
    }

    // Second pass: copy the runs between escaped bytes into the output, sized for the worst
    // case plus one block of slack so that runs go in whole blocks; trimmed at the end.
    const std::size_t start = out.size();
    out.resize(start + text.size() + 5 * escapes + 2 + blockSize);
    char* o = out.data() + start;
    *o++ = '"';
    const char* p = begin;
    for (; end - p >= blockSize; p += blockSize) {
        std::uint32_t escaped = classify(p).escaped;
        // Twice the block size because copies below start at block + done and always read a full
        // block; done can reach blockSize, and the zeroed upper half keeps those reads in bounds.
        char block[2 * blockSize] = {};
        std::memcpy(block, p, blockSize);
        std::ptrdiff_t done = 0;
        // Clearing the lowest set bit each time visits the escaped bytes from left to right:
        // 0b1100 becomes 0b1000, then 0.
        for (; escaped != 0; escaped &= escaped - 1) {
            const std::ptrdiff_t at = firstBit(escaped);
            // Copies a full block although only the first at - done bytes are wanted; the escape
            // and later copies overwrite the surplus. For a block starting ab"cd, at is 2: ab is
            // kept, \" lands after it, and done = 3 makes the next copy start at c.
            std::memcpy(o, block + done, blockSize);
            o = writeEscape(o + (at - done), static_cast<unsigned char>(p[at]));
            done = at + 1;
        }
        std::memcpy(o, block + done, blockSize);
        o += blockSize - done;
    }
    // Fewer than blockSize bytes remain, so a block read would run past the text.
    for (; p != end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (isEscaped(c))
            o = writeEscape(o, c);
        else
            *o++ = static_cast<char>(c);
    }
    *o++ = '"';
    out.resize(static_cast<std::size_t>(o - out.data()));
}

// The longest 64-bit values, signed or unsigned, take 20 characters, so the buffer always suffices
// and the result's error code needs no check.
template <typename Integer> void writeInteger(std::string& out, Integer value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

// Recurses once per level of nesting, so stack use grows with the depth of the value.
void write(std::string& out, const Json& value) {
    switch (value.type()) {
    case Json::value_t::object: {
        out.push_back('{');
        bool first = true;
        for (const auto& member : value.get_ref<const Json::object_t&>()) {
            if (!first)
                out.push_back(',');
            first = false;
            writeString(out, member.first);
            out.push_back(':');
            write(out, member.second);
        }
        out.push_back('}');
        return;
    }
    case Json::value_t::array: {
        out.push_back('[');
        bool first = true;
        for (const Json& item : value.get_ref<const Json::array_t&>()) {
            if (!first)
                out.push_back(',');
            first = false;
            write(out, item);
        }
        out.push_back(']');
        return;
    }
    case Json::value_t::string:
        writeString(out, value.get_ref<const std::string&>());
        return;
    case Json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        return;
    case Json::value_t::null:
        out += "null";
        return;
    case Json::value_t::number_integer:
        writeInteger(out, value.get<std::int64_t>());
        return;
    case Json::value_t::number_unsigned:
        writeInteger(out, value.get<std::uint64_t>());
        return;
    default:
        // Floating point (shortest round-trip digits), binary and discarded values: rare in
        // bodies, and their exact spelling is best left to the library that defines it.
        out += value.dump();
        return;
    }
}

} // namespace

std::string toJsonText(const Json& value) {
    std::string out;
    const std::size_t estimate = estimatedSize(value);
    out.reserve(estimate + estimate / 16);
    write(out, value);
    return out;
}

} // namespace tessaly::protocol
