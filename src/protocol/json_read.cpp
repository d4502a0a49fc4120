/*
 * Parses JSON text into a Json value by recursive descent, meaning to accept and produce what
 * Json::parse does. A single cursor runs through the text: value looks at the next character and
 * hands over to the routine for that kind, and objects and arrays call value again for what they
 * contain. A false return passes straight up to parseJsonText, which drops the half-built result.
 * Strings are scanned in sixteen-byte blocks and checked as UTF-8, and numbers are checked against
 * the JSON grammar before they are converted.
 */
#include "protocol/json_scan.h"
#include "protocol/json_text.h"

#include <charconv>
#include <cstring>

namespace tessaly::protocol {

using namespace detail;

namespace {

// Writes one to four bytes and returns the position after them. U+20AC takes the third branch and
// becomes E2 82 AC. The caller has already ruled out surrogates, and a combined pair cannot exceed
// U+10FFFF, so there is no error case.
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

class Parser {
public:
    Parser(const char* first, const char* last) : p(first), end(last) {}

    bool document(Json& out) {
        // Json::parse skips a byte order mark; so do we.
        if (end - p >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0)
            p += 3;
        skipBlanks();
        if (!value(out, 0))
            return false;
        skipBlanks();
        // Anything but blanks after the value fails the whole document, so "{} x" is refused.
        return p == end;
    }

private:
    const char* p;
    const char* const end;

    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    // These four are the only blanks JSON allows; std::isspace would also let through a vertical
    // tab and a form feed.
    void skipBlanks() {
        while (p != end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t'))
            ++p;
    }

    // Expects blanks to be skipped already. depth is the number of containers around this value, 0
    // for the document itself. For a repeated member name, out still holds the earlier value,
    // which gets replaced.
    bool value(Json& out, int depth) {
        if (p == end)
            return false;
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

    // What follows the word is not looked at here. "truex" matches, and the caller then refuses
    // the x because it expects a comma, a closing bracket or the end.
    bool literal(const char* word, std::size_t length, Json& out, Json result) {
        if (static_cast<std::size_t>(end - p) < length || std::memcmp(p, word, length) != 0)
            return false;
        p += length;
        out = std::move(result);
        return true;
    }

    bool object(Json& out, int depth) {
        // Bounds the recursion, and so the stack that deeply nested text can use. Containers at
        // depth 0 to maxJsonDepth - 1 are accepted.
        if (depth >= maxJsonDepth)
            return false;
        ++p;
        out = Json::object();
        auto& members = out.get_ref<Json::object_t&>();
        skipBlanks();
        // The empty object is dealt with before the loop, so that inside it a name is required
        // after each comma and {"a":1,} is refused.
        if (p != end && *p == '}') {
            ++p;
            return true;
        }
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
        if (p != end && *p == ']') {
            ++p;
            return true;
        }
        for (;;) {
            // The element is added as null and then parsed in place, which saves a move. The
            // reference stays valid because nothing else is added to items until value returns.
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
            // classify reads a full block, so it is used only while sixteen bytes remain; the tail
            // is checked byte by byte below.
            if (end - p >= blockSize) {
                const BlockMasks masks = classify(p);
                const std::uint32_t special = masks.escaped | masks.nonAscii;
                if (special == 0) {
                    p += blockSize;
                    continue;
                }
                // Jumps to the first byte that needs a decision. With abc" at the front of the
                // block, bit 3 is the lowest one set and p lands on the quote.
                p += firstBit(special);
            }
            if (p == end)
                return false;
            const auto c = static_cast<unsigned char>(*p);
            if (c == '"')
                break;
            if (c == '\\') {
                if (end - p < 2)
                    return false;
                escaped = true;
                // Stepping over two bytes keeps an escaped quote from ending the string. The
                // second byte is not examined here; if it is no valid escape letter, unescape
                // refuses it in the second pass.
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
        // close marks the closing quote, and p moves past it, ready for whatever follows the
        // string.
        const char* const close = p++;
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
                // The whole block is copied before the mask is looked at. If it holds a backslash,
                // o advances only to that point and later writes replace the surplus bytes.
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
            // Both ways of getting here leave q at a backslash.
            if (!unescape(q, close, o))
                return false;
        }
        out.resize(static_cast<std::size_t>(o - out.data()));
        return true;
    }

    // Returns the value of four hex digits, or -1. q may have moved when it fails, which does no
    // harm because the callers then give up.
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
        // A low surrogate with no high one before it stands for no character.
        if (codePoint < 0 || (codePoint >= 0xDC00 && codePoint <= 0xDFFF))
            return false;
        if (codePoint >= 0xD800 && codePoint <= 0xDBFF) {
            // A high surrogate must be followed by an escaped low one.
            if (limit - q < 2 || q[0] != '\\' || q[1] != 'u')
                return false;
            q += 2;
            const int low = hex4(q, limit);
            // This also catches the -1 that hex4 returns for bad digits.
            if (low < 0xDC00 || low > 0xDFFF)
                return false;
            // Each half carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (low - 0xDC00);
        }
        o = writeUtf8(o, static_cast<std::uint32_t>(codePoint));
        return true;
    }

    bool number(Json& out) {
        // The extent of the number is found by the JSON grammar first, because from_chars is
        // looser and would take "1." or "inf".
        const char* const start = p;
        const bool negative = *p == '-';
        if (negative)
            ++p;
        if (p == end)
            return false;
        // A leading zero stands alone: "01" is read as 0, and the 1 left over makes the caller
        // fail.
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
            // -9223372036854775808 still fits; one less is out of range and falls through to the
            // double conversion.
            std::int64_t v;
            const auto r = std::from_chars(start, p, v);
            if (r.ec == std::errc{} && r.ptr == p) {
                out = v;
                return true;
            }
        } else if (integer) {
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

// Failure is reported without a position or reason. Empty text fails as well, since a document
// needs a value. The parser points into text, which must stay alive during the call.
std::optional<Json> parseJsonText(std::string_view text) {
    Json result;
    Parser parser(text.data(), text.data() + text.size());
    if (!parser.document(result))
        return std::nullopt;
    return result;
}

} // namespace tessaly::protocol
