#include "platform/machine_id.h"

namespace tessaly::platform {

namespace {

std::string_view trimmed(std::string_view piece) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    const auto first = piece.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = piece.find_last_not_of(blanks);
    return piece.substr(first, last - first + 1);
}

} // namespace

std::string identifierFromCommandOutput(std::string_view output) {
    std::size_t start = 0;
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

} // namespace tessaly::platform
