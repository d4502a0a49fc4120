/*
 * Encodes and decodes text for form bodies and for single URL path segments. Both decoders share
 * one unescape routine and differ in whether "+" means a blank; the two encoders differ in how
 * they write a blank and in which punctuation they leave alone. Encoding works byte by byte and
 * cannot reject its input, while decoding returns nullopt on a malformed escape.
 */
#include "protocol/envelope.h"

namespace tessaly::protocol {

namespace {

constexpr char hexDigits[] = "0123456789ABCDEF";

// Explicit ranges keep the result independent of the locale. Bytes from 0x80 up are never
// alphanumeric, so each byte of a multi-byte character gets its own escape.
bool isAlnum(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

void appendEscape(std::string& out, unsigned char c) {
    out.push_back('%');
    out.push_back(hexDigits[c >> 4]);
    out.push_back(hexDigits[c & 0x0F]);
}

// Decodes %XX escapes (either case), and "+" as a blank when plusIsBlank.
std::optional<std::string> unescape(std::string_view text, bool plusIsBlank) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // An escape needs three characters counting the "%", so "a%2" is refused here before
            // the reads below could pass the end.
            if (text.size() - i < 3)
                return std::nullopt;
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            // "%4a" gives 4 * 16 + 10 = 74, the letter J. Any byte value can result, including NUL
            // and bytes that are not valid UTF-8.
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else if (c == '+' && plusIsBlank) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

} // namespace

// A blank becomes "+", so a literal "+" has to go out as %2B to survive decoding. "~" is escaped
// here, though percentEncodeSegment keeps it.
std::string formEncodeValue(std::string_view value) {
    std::string out;
    out.reserve(value.size() + value.size() / 8 + 8);
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '*')
            out.push_back(ch);
        else if (c == ' ')
            out.push_back('+');
        else
            appendEscape(out, c);
    }
    return out;
}

std::string formEncode(const FormFields& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        // An empty out reliably means the first field, since each field adds at least its "=",
        // even with an empty name and value.
        if (!out.empty())
            out.push_back('&');
        out += formEncodeValue(name);
        out.push_back('=');
        out += formEncodeValue(value);
    }
    return out;
}

// Splits on "&" and "=" before unescaping, so %26 and %3D stay part of a name or value. Repeated
// names are kept in order, and an empty body gives an empty list, not nullopt.
std::optional<FormFields> formDecode(std::string_view body) {
    FormFields fields;
    while (!body.empty()) {
        const std::size_t amp = body.find('&');
        const std::string_view pair = body.substr(0, amp);
        body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
        // "a=1&&b=2" has an empty pair between the two "&"; it names nothing.
        if (pair.empty())
            continue;
        // Only the first "=" separates: "a=b=c" is name "a" with value "b=c", and "a" alone gets
        // an empty value.
        const std::size_t eq = pair.find('=');
        auto name = unescape(pair.substr(0, eq), true);
        auto value = unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
        // One malformed pair rejects the whole body, including the pairs already decoded.
        if (!name || !value)
            return std::nullopt;
        fields.emplace_back(std::move(*name), std::move(*value));
    }
    return fields;
}

std::string percentEncodeSegment(std::string_view segment) {
    std::string out;
    out.reserve(segment.size());
    for (const char ch : segment) {
        const auto c = static_cast<unsigned char>(ch);
        if (isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
            out.push_back(ch);
        else
            appendEscape(out, c);
    }
    return out;
}

// "+" stays a plus here. %2F decodes to "/", so a path must be split into segments before this
// call.
std::optional<std::string> percentDecodeSegment(std::string_view segment) {
    return unescape(segment, false);
}

} // namespace tessaly::protocol
