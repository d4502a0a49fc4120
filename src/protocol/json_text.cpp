/*
 * Converts Json values to compact JSON text and back, insisting on well-formed UTF-8 in both
 * directions. Writing reserves an estimated size and then appends the value recursively to one
 * string; each string is first checked and its escapes counted, then copied in blocks. Reading is
 * a recursive descent over a cursor that builds the result in place. Both sides find the bytes
 * that need attention through the same sixteen-byte masks. Bad text throws EnvelopeError when
 * writing, whereas reading reports malformed input as nullopt.
 */
#include "protocol/json_text.h"

#include <bit>
#include <charconv>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
// Every x86-64 processor has SSE2. Other targets use plain loops that yield the same masks, so the
// callers need not know which is in use.
#define TESSALY_JSON_SSE2 1
#include <emmintrin.h>
#endif

namespace tessaly::protocol {

namespace {

// "/" and 0x7F are left out because JSON allows both unescaped.
bool isEscaped(unsigned char c) {
    return c < 0x20 || c == '"' || c == '\\';
}

// Strings are scanned sixteen bytes at a time. For each block: which bytes JSON holds only
// escaped ('"', '\\', controls) and which are non-ASCII (to be checked as UTF-8); bit i is byte i.
constexpr std::ptrdiff_t blockSize = 16;

struct BlockMasks {
    // No byte is in both masks: those that need escaping are all ASCII.
    std::uint32_t escaped;
    std::uint32_t nonAscii;
};

// p needs sixteen readable bytes but no particular alignment, as the load is an unaligned one.
BlockMasks classify(const char* p) {
#if defined(TESSALY_JSON_SSE2)
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
    // SSE2 has no unsigned "less than" for bytes. The larger of byte and 0x1F equals 0x1F exactly
    // when the byte is a control character: 0x0A gives 0x1F and matches, 0x41 stays 0x41 and does
    // not, and neither does 0xC3.
    const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(bytes, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
    // movemask gathers the top bit of each byte. Comparison results are all ones or all zeros, and
    // in the raw bytes the top bit is itself the non-ASCII test.
    return {
        static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), control))),
        static_cast<std::uint32_t>(_mm_movemask_epi8(bytes))};
#else
    BlockMasks masks{0, 0};
    for (int i = 0; i < blockSize; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        masks.escaped |= static_cast<std::uint32_t>(isEscaped(c)) << i;
        masks.nonAscii |= static_cast<std::uint32_t>(c >= 0x80) << i;
    }
    return masks;
#endif
}

// A narrower test than classify, for strings whose UTF-8 and control characters were checked in an
// earlier pass. Like classify it reads sixteen bytes.
std::uint32_t backslashes(const char* p) {
#if defined(TESSALY_JSON_SSE2)
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))));
#else
    std::uint32_t mask = 0;
    for (int i = 0; i < blockSize; ++i)
        mask |= static_cast<std::uint32_t>(p[i] == '\\') << i;
    return mask;
#endif
}

// std::popcount becomes a library call where the instruction is not assumed (baseline x86-64).
std::size_t bitCount(std::uint32_t x) {
    // Sums neighbouring bits in pairs, then in fours, then in bytes; the multiplication adds the
    // four bytes up in the top one. For 1011 the pairs hold 1 and 2, the group of four holds 3,
    // and 3 is returned.
    x = x - ((x >> 1) & 0x55555555u);
    x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
    x = (x + (x >> 4)) & 0x0F0F0F0Fu;
    return (x * 0x01010101u) >> 24;
}

// The mask must not be zero: countr_zero would give 32, which is past the block. Callers test for
// that first.
std::ptrdiff_t firstBit(std::uint32_t mask) {
    return std::countr_zero(mask);
}

// Length of the well-formed UTF-8 sequence at p (RFC 3629: no overlong forms, no surrogates,
// nothing past U+10FFFF), or 0 when it is not one.
std::size_t utf8SequenceLength(const char* p, const char* end) {
    // char may be signed, so bytes are compared as unsigned.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(p[i]); };
    const auto inRange = [](unsigned char c, unsigned char lo, unsigned char hi) {
        return c >= lo && c <= hi;
    };
    const auto available = static_cast<std::size_t>(end - p);
    // Read without a length check, so callers must make sure that p is before end.
    const unsigned char lead = byte(0);
    // C0 and C1 are missing from this range because they could only start overlong forms. The
    // length is tested before the second byte is read.
    if (inRange(lead, 0xC2, 0xDF))
        return available >= 2 && inRange(byte(1), 0x80, 0xBF) ? 2 : 0;
    if (inRange(lead, 0xE0, 0xEF)) {
        if (available < 3)
            return 0;
        // After E0 a second byte below A0 would be an overlong form, and after ED one above 9F
        // would be a surrogate: ED A0 80 would spell U+D800.
        const unsigned char lo = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = lead == 0xED ? 0x9F : 0xBF;
        return inRange(byte(1), lo, hi) && inRange(byte(2), 0x80, 0xBF) ? 3 : 0;
    }
    if (inRange(lead, 0xF0, 0xF4)) {
        if (available < 4)
            return 0;
        // After F0 a second byte below 90 would be overlong, and after F4 one above 8F would go
        // past the last code point: F4 90 80 80 would be U+110000.
        const unsigned char lo = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = lead == 0xF4 ? 0x8F : 0xBF;
        return inRange(byte(1), lo, hi) && inRange(byte(2), 0x80, 0xBF) && inRange(byte(3), 0x80, 0xBF) ? 4
                                                                                                        : 0;
    }
    return 0;
}

// Returns the position after the bytes written. U+1F600 takes the last branch: F0, then 9F, 98 and
// 80 from the lower three groups of six bits.
char* writeUtf8(char* o, std::uint32_t codePoint) {
    if (codePoint < 0x80) {
        *o++ = static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        *o++ = static_cast<char>(0xC0 | (codePoint >> 6));
        *o++ = static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        *o++ = static_cast<char>(0xE0 | (codePoint >> 12));
        *o++ = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        *o++ = static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        *o++ = static_cast<char>(0xF0 | (codePoint >> 18));
        *o++ = static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        *o++ = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        *o++ = static_cast<char>(0x80 | (codePoint & 0x3F));
    }
    return o;
}

// Writing

std::size_t estimatedSize(const Json& value) {
    // Serves only to reserve space, so a poor guess costs a reallocation or some spare room. The 4
    // per member covers two quotes, colon and comma, and escapes are not counted. {"a":"b"} is put
    // at 2 + 1 + 4 + 3 = 10 characters and takes 9.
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
        // Enough for any 64-bit integer, which needs at most 20 characters with its sign.
        return 24;
    }
}

// c must be a byte for which isEscaped holds. Writes two characters or six and returns the
// position after them; the caller provides the room.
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

void writeString(std::string& out, const std::string& text) {
    const char* const begin = text.data();
    const char* const end = begin + text.size();

    // First pass: check UTF-8 and bound what escaping adds (at most five bytes each).
    std::size_t escapes = 0;
    // There is no step in the loop header because the advance varies: a block, a multi-byte
    // sequence or a single byte.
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
            // Keeps the bits below the first non-ASCII byte: with ascii at 3 the mask is 111, for
            // bytes 0 to 2. Escapes further on are counted once the scan resumes behind the
            // sequence.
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

    // With nothing to escape, the checked text can be appended as it stands.
    if (escapes == 0) {
        out.push_back('"');
        out.append(begin, end);
        out.push_back('"');
        return;
    }

    // Second pass: copy the runs between escaped bytes into the output, sized for the worst
    // case plus one block of slack so that runs go in whole blocks; trimmed at the end.
    const std::size_t start = out.size();
    // An escaped byte takes six characters at worst, five more than its own. a"b reserves 3 + 5 +
    // 2 + 16 = 26 and uses 6. Resizing may move the buffer, so o is taken afterwards.
    out.resize(start + text.size() + 5 * escapes + 2 + blockSize);
    char* o = out.data() + start;
    *o++ = '"';
    const char* p = begin;
    for (; end - p >= blockSize; p += blockSize) {
        std::uint32_t escaped = classify(p).escaped;
        // Twice the block size, because a copy of sixteen bytes may start as late as offset 16 and
        // must still end inside the array.
        char block[2 * blockSize] = {};
        std::memcpy(block, p, blockSize);
        std::ptrdiff_t done = 0;
        // escaped & (escaped - 1) clears the lowest set bit, so the escapes are visited from left
        // to right.
        for (; escaped != 0; escaped &= escaped - 1) {
            const std::ptrdiff_t at = firstBit(escaped);
            // Copies a full sixteen bytes although just at - done of them count. The escape is
            // written right after those and covers the surplus.
            std::memcpy(o, block + done, blockSize);
            o = writeEscape(o + (at - done), static_cast<unsigned char>(p[at]));
            done = at + 1;
        }
        // The rest of the block after its last escape. If the last byte was escaped, done is 16
        // and o does not move.
        std::memcpy(o, block + done, blockSize);
        o += blockSize - done;
    }
    for (; p != end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (isEscaped(c))
            o = writeEscape(o, c);
        else
            *o++ = static_cast<char>(c);
    }
    *o++ = '"';
    // Cuts off the slack and the room set aside for escapes that turned out shorter than six
    // characters.
    out.resize(static_cast<std::size_t>(o - out.data()));
}

template <typename Integer> void writeInteger(std::string& out, Integer value) {
    char digits[24];
    // The buffer holds any 64-bit integer, so the conversion cannot run out of room and result.ec
    // is not checked.
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

// Appends without blanks and in the order in which the object holds its members. If a string deep
// inside is not UTF-8, the exception leaves out half written, and toJsonText discards it.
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
    // Kept apart from signed integers so that values above 9223372036854775807 keep their digits.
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

// Reading

class Parser {
public:
    // Keeps pointers into the caller's text and copies nothing. p is not rewound, so one Parser
    // serves for one document.
    Parser(const char* first, const char* last) : p(first), end(last) {}

    bool document(Json& out) {
        // Json::parse skips a byte order mark; so do we.
        if (end - p >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0)
            p += 3;
        skipBlanks();
        if (!value(out, 0))
            return false;
        skipBlanks();
        // Leftover text is an error, as in "1 2", where the value ends at the 1.
        return p == end;
    }

private:
    // The next unread character. A method that succeeds leaves it just after what it read; after a
    // failure its position means nothing.
    const char* p;
    const char* const end;

    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    void skipBlanks() {
        while (p != end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t'))
            ++p;
    }

    bool value(Json& out, int depth) {
        if (p == end)
            return false;
        // One character settles the kind of value. Whatever starts none of the others goes to
        // number, which refuses it unless it is a minus sign or a digit.
        switch (*p) {
        case '{':
            return object(out, depth);
        case '[':
            return array(out, depth);
        case '"': {
            std::string text;
            if (!quoted(text))
                return false;
            out = std::move(text);
            return true;
        }
        case 't':
            return literal("true", 4, out, Json(true));
        case 'f':
            return literal("false", 5, out, Json(false));
        case 'n':
            return literal("null", 4, out, Json(nullptr));
        default:
            return number(out);
        }
    }

    bool literal(const char* word, std::size_t length, Json& out, Json result) {
        // The remaining length is compared first, so that memcmp does not read past the end on
        // input such as "tr".
        if (static_cast<std::size_t>(end - p) < length || std::memcmp(p, word, length) != 0)
            return false;
        p += length;
        out = std::move(result);
        return true;
    }

    bool object(Json& out, int depth) {
        // Depth starts at 0 and grows by one per container, so this caps both nesting and
        // recursion. Scalars are not subject to it.
        if (depth >= maxJsonDepth)
            return false;
        ++p;
        out = Json::object();
        auto& members = out.get_ref<Json::object_t&>();
        skipBlanks();
        if (p != end && *p == '}') {
            ++p;
            return true;
        }
        // Declared outside the loop so that its buffer can be used again for the next name.
        std::string key;
        for (;;) {
            if (p == end || *p != '"')
                return false;
            key.clear();
            if (!quoted(key))
                return false;
            skipBlanks();
            if (p == end || *p != ':')
                return false;
            ++p;
            skipBlanks();
            // As in Json::parse, a repeated name keeps its first place and takes the last value.
            if (!value(members[key], depth + 1))
                return false;
            skipBlanks();
            if (p == end)
                return false;
            if (*p == '}') {
                ++p;
                return true;
            }
            if (*p != ',')
                return false;
            ++p;
            skipBlanks();
        }
    }

    bool array(Json& out, int depth) {
        if (depth >= maxJsonDepth)
            return false;
        ++p;
        out = Json::array();
        auto& items = out.get_ref<Json::array_t&>();
        skipBlanks();
        // Tested once, ahead of the loop. After a comma value must succeed, which is why [1,] is
        // refused.
        if (p != end && *p == ']') {
            ++p;
            return true;
        }
        for (;;) {
            // Adds a null element for value to fill in place. No other element is added before it
            // returns, so the reference does not go stale.
            items.emplace_back();
            if (!value(items.back(), depth + 1))
                return false;
            skipBlanks();
            if (p == end)
                return false;
            if (*p == ']') {
                ++p;
                return true;
            }
            if (*p != ',')
                return false;
            ++p;
            skipBlanks();
        }
    }

    // p is at the opening quote.
    bool quoted(std::string& out) {
        ++p;
        const char* const begin = p;
        bool escaped = false;
        // First pass: find the closing quote, checking UTF-8 and refusing raw control
        // characters on the way. Escapes are only stepped over here.
        for (;;) {
            if (end - p >= blockSize) {
                const BlockMasks masks = classify(p);
                // The closing quote is in the escaped mask too, so a block containing it stops the
                // fast path.
                const std::uint32_t special = masks.escaped | masks.nonAscii;
                if (special == 0) {
                    p += blockSize;
                    continue;
                }
                p += firstBit(special);
            }
            // The text ended before a closing quote.
            if (p == end)
                return false;
            const auto c = static_cast<unsigned char>(*p);
            if (c == '"')
                break;
            if (c == '\\') {
                if (end - p < 2)
                    return false;
                escaped = true;
                // Skips the backslash together with the next byte, so \" does not close the
                // string. Whether the pair is a valid escape is left to unescape.
                p += 2;
            } else if (c >= 0x80) {
                const std::size_t length = utf8SequenceLength(p, end);
                if (length == 0)
                    return false;
                p += length;
            } else if (c < 0x20) {
                return false;
            } else {
                ++p;
            }
        }
        const char* const close = p++;
        // Without a backslash the raw bytes are already the string's value.
        if (!escaped) {
            out.assign(begin, close);
            return true;
        }

        // Second pass: unescape. Output is never longer than input, so it is sized once.
        // One block of slack lets runs be copied in whole blocks.
        out.assign(static_cast<std::size_t>(close - begin) + blockSize, '\0');
        char* o = out.data();
        const char* q = begin;
        while (q != close) {
            if (close - q >= blockSize) {
                const std::uint32_t mask = backslashes(q);
                // Copying first and looking at the mask afterwards spares a loop over the run.
                // Bytes from the backslash on are overwritten, since o moves just up to it.
                std::memcpy(o, q, blockSize);
                if (mask == 0) {
                    o += blockSize;
                    q += blockSize;
                    continue;
                }
                const std::ptrdiff_t at = firstBit(mask);
                o += at;
                q += at;
            } else if (*q != '\\') {
                *o++ = *q++;
                continue;
            }
            if (!unescape(q, close, o))
                return false;
        }
        out.resize(static_cast<std::size_t>(o - out.data()));
        return true;
    }

    // Reads exactly four digits in either case, so 00e9 and 00E9 both give 233. Signs and blanks
    // are refused, as strtol would not do.
    static int hex4(const char*& q, const char* limit) {
        if (limit - q < 4)
            return -1;
        int result = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = *q++;
            int digit;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            else
                return -1;
            result = result * 16 + digit;
        }
        return result;
    }

    // q is at a backslash before limit; writes the character it stands for at o.
    static bool unescape(const char*& q, const char* limit, char*& o) {
        if (limit - q < 2)
            return false;
        const char kind = q[1];
        q += 2;
        switch (kind) {
        case '"':
        case '\\':
        case '/':
            *o++ = kind;
            return true;
        case 'b':
            *o++ = '\b';
            return true;
        case 'f':
            *o++ = '\f';
            return true;
        case 'n':
            *o++ = '\n';
            return true;
        case 'r':
            *o++ = '\r';
            return true;
        case 't':
            *o++ = '\t';
            return true;
        case 'u':
            break;
        default:
            return false;
        }
        int codePoint = hex4(q, limit);
        // Covers bad digits and a low surrogate that comes without its high half.
        if (codePoint < 0 || (codePoint >= 0xDC00 && codePoint <= 0xDFFF))
            return false;
        if (codePoint >= 0xD800 && codePoint <= 0xDBFF) {
            // A high surrogate must be followed by an escaped low one.
            if (limit - q < 2 || q[0] != '\\' || q[1] != 'u')
                return false;
            q += 2;
            const int low = hex4(q, limit);
            if (low < 0xDC00 || low > 0xDFFF)
                return false;
            // Joins ten bits from each half above 0x10000. DBFF DFFF gives 0x10000 + 0xFFC00 +
            // 0x3FF = 0x10FFFF, the highest code point there is.
            codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (low - 0xDC00);
        }
        o = writeUtf8(o, static_cast<std::uint32_t>(codePoint));
        return true;
    }

    bool number(Json& out) {
        // Marks the start so that the conversions below see the whole number with its sign. The
        // steps in between only check the grammar and move p to its end.
        const char* const start = p;
        const bool negative = *p == '-';
        if (negative)
            ++p;
        if (p == end)
            return false;
        // No digit may follow a leading zero; in "007" the number ends after the first 0, and the
        // caller refuses the rest.
        if (*p == '0') {
            ++p;
        } else if (*p >= '1' && *p <= '9') {
            while (p != end && isDigit(*p))
                ++p;
        } else {
            return false;
        }
        bool integer = true;
        if (p != end && *p == '.') {
            integer = false;
            ++p;
            // At least one digit must follow the point, so "2." is refused.
            if (p == end || !isDigit(*p))
                return false;
            while (p != end && isDigit(*p))
                ++p;
        }
        if (p != end && (*p == 'e' || *p == 'E')) {
            integer = false;
            ++p;
            if (p != end && (*p == '+' || *p == '-'))
                ++p;
            if (p == end || !isDigit(*p))
                return false;
            while (p != end && isDigit(*p))
                ++p;
        }
        // Like Json::parse: integers that fit stay integers (unsigned unless negative), the rest
        // become doubles.
        if (integer && negative) {
            std::int64_t v;
            const auto r = std::from_chars(start, p, v);
            if (r.ec == std::errc{} && r.ptr == p) {
                out = v;
                return true;
            }
        } else if (integer) {
            // 18446744073709551615 is the largest value kept as an integer; the next one up is
            // read as a double.
            std::uint64_t v;
            const auto r = std::from_chars(start, p, v);
            if (r.ec == std::errc{} && r.ptr == p) {
                out = v;
                return true;
            }
        }
        double d;
        const auto r = std::from_chars(start, p, d);
        if (r.ec == std::errc{} && r.ptr == p) {
            out = d;
            return true;
        }
        // Out of double range: overflow is refused, underflow reads as zero or a subnormal. The
        // reference parser decides, so the two cannot drift apart.
        try {
            out = Json::parse(start, p);
            return true;
        } catch (const Json::exception&) {
            return false;
        }
    }
};

} // namespace

std::string toJsonText(const Json& value) {
    std::string out;
    const std::size_t estimate = estimatedSize(value);
    // A sixteenth is added as room for escapes, so an estimate of 1600 reserves 1700.
    out.reserve(estimate + estimate / 16);
    write(out, value);
    return out;
}

// Returns nullopt for text that is malformed, empty or too deeply nested, without telling these
// apart.
std::optional<Json> parseJsonText(std::string_view text) {
    Json result;
    Parser parser(text.data(), text.data() + text.size());
    if (!parser.document(result))
        return std::nullopt;
    return result;
}

} // namespace tessaly::protocol
