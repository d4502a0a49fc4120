/*
 * Extracts a machine identifier from either of two sources: the text a command printed, or a
 * UTF-16 property value. Both routes end in the same trimming, so the same identifier comes out
 * alike. They report absence differently: the command route returns "unknown", the property route
 * nullopt.
 */
#include "platform/machine_id.h"

namespace tessaly::platform {

namespace {

std::string_view trimmed(std::string_view piece) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    const auto first = piece.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    // The result is a view into the caller's text. For "  AB \r" first is 2 and last is 3, which
    // leaves "AB".
    const auto last = piece.find_last_not_of(blanks);
    return piece.substr(first, last - first + 1);
}

void appendUtf8(std::string& out, char32_t codePoint) {
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        // U+20AC takes this branch and becomes the bytes E2 82 AC.
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

std::optional<std::string> utf8FromUtf16(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return std::nullopt;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // The end is tested first, so a high surrogate in last place never causes a read past
            // the text.
            if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
                return std::nullopt;
            }
            // The increment consumes the low half too. D83D DE00 gives high 0x3D and low 0x200,
            // hence 0x10000 + 0xF600 = U+1F600.
            const char32_t high = unit - 0xD800;
            const char32_t low = text[++i] - 0xDC00;
            appendUtf8(out, 0x10000 + ((high << 10) | low));
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}

} // namespace

std::string identifierFromCommandOutput(std::string_view output) {
    std::size_t start = 0;
    // In "UUID \r\nAB12\r\n" the heading is skipped and "AB12" returned. With no match, the last
    // piece sets start to size + 1, which ends the loop.
    while (start <= output.size()) {
        auto end = output.find('\n', start);
        if (end == std::string_view::npos) {
            end = output.size();
        }
        const auto piece = trimmed(output.substr(start, end - start));
        // The column heading is the only line that contains "UUID".
        if (!piece.empty() && piece.find("UUID") == std::string_view::npos) {
            return std::string(piece);
        }
        start = end + 1;
    }
    return "unknown";
}

// Placeholder values some firmware leaves (all zeros, all F) are kept: the command route prints
// them too, and turning them into "unknown" would change the hash of such machines without making
// it any more distinct.
std::optional<std::string> identifierFromWmiValue(std::u16string_view value) {
    const auto text = utf8FromUtf16(value);
    if (!text) {
        return std::nullopt;
    }
    const auto identifier = trimmed(*text);
    if (identifier.empty()) {
        return std::nullopt;
    }
    // The view points into the local text, so the result has to be a copy.
    return std::string(identifier);
}

} // namespace tessaly::platform
