/*
 * Cleans and checks text values by fixed rules, working on bytes and leaving the input as it is.
 * trimmed and lowerAscii return new strings; isValidEmail and isVaultIconName neither trim nor
 * lower anything themselves, so that has to happen before they are called. Bytes from 0x80 up pass
 * the character checks, which lets UTF-8 text through without decoding it.
 */
#include "service/domain/input_rules.h"

#include <array>
#include <cctype>

namespace tessaly::service {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

bool isLocalPartChar(unsigned char c) {
    // Settled before std::isalnum, so the answer for UTF-8 bytes does not depend on the C locale.
    if (c >= 0x80) {
        return true;
    }
    if (std::isalnum(c) != 0) {
        return true;
    }
    static constexpr std::string_view allowed = "!#$%&'*+-/=?^_`{|}~.";
    return allowed.find(static_cast<char>(c)) != std::string_view::npos;
}

bool isValidLabel(std::string_view label) {
    // The empty check comes first because front and back need at least one character. 63 is the
    // DNS limit for a label, counted here in bytes.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
        return false;
    }
    for (const char ch : label) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80 && std::isalnum(c) == 0 && c != '-') {
            return false;
        }
    }
    return true;
}

} // namespace

std::string trimmed(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    // If the text is all blanks, begin runs up to end, the second loop does nothing and the result
    // is empty. For " a " begin stops at 1 and end at 2.
    while (begin < end && isBlank(text[begin])) {
        ++begin;
    }
    while (end > begin && isBlank(text[end - 1])) {
        --end;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// Counts lead bytes without decoding: "zß" is the three bytes 7A C3 9F and gives 2.
std::size_t characterCount(std::string_view utf8) {
    std::size_t count = 0;
    for (const char ch : utf8) {
        // Continuation bytes (10xxxxxx) belong to the character before them.
        if ((static_cast<unsigned char>(ch) & 0xC0U) != 0x80U) {
            ++count;
        }
    }
    return count;
}

bool isValidEmail(std::string_view email) {
    if (email.size() > 254) {
        return false;
    }
    const auto at = email.find('@');
    // Exactly one '@' may occur, so the split below has only one reading.
    if (at == std::string_view::npos || email.find('@', at + 1) != std::string_view::npos) {
        return false;
    }
    const std::string_view local = email.substr(0, at);
    const std::string_view domain = email.substr(at + 1);
    if (local.empty() || local.size() > 64 || local.front() == '.' || local.back() == '.' ||
        local.find("..") != std::string_view::npos) {
        return false;
    }
    for (const char c : local) {
        if (!isLocalPartChar(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    int labels = 0;
    std::size_t start = 0;
    while (true) {
        const auto dot = domain.find('.', start);
        // With no further dot the count is npos, which takes the rest of the domain. A trailing
        // dot leaves an empty last label, which fails, as does an empty domain.
        const std::string_view label =
            domain.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (!isValidLabel(label)) {
            return false;
        }
        ++labels;
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    // "mail.test" gives 2 and passes, "localhost" gives 1 and is refused.
    return labels >= 2;
}

bool isVaultIconName(std::string_view name) {
    static constexpr std::array<std::string_view, 10> names = {"lock_outline",
                                                               "lock_open",
                                                               "lock_clock",
                                                               "work_outline",
                                                               "favorite_border",
                                                               "school_outlined",
                                                               "shopping_cart_outlined",
                                                               "star_border",
                                                               "wifi_lock",
                                                               "vpn_key"};
    for (const auto& known : names) {
        if (known == name) {
            return true;
        }
    }
    return false;
}

} // namespace tessaly::service
