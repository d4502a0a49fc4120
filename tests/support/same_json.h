#pragma once

// Comparing JSON values more strictly than Json's ==, for holding the protocol's JSON reader and
// writer to nlohmann's (the reader's tests and its fuzz target). Header-only, Qt-free.

#include <bit>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace tessaly::test {

// Equal in value, kind of number and member order; Json's == treats 1 and 1u, or 0.0 and -0.0, alike.
inline bool sameTree(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b) {
    using Json = nlohmann::ordered_json;
    if (a.type() != b.type())
        return false;
    switch (a.type()) {
    case Json::value_t::object: {
        if (a.size() != b.size())
            return false;
        for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
            if (x.key() != y.key() || !sameTree(x.value(), y.value()))
                return false;
        return true;
    }
    case Json::value_t::array: {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!sameTree(a[i], b[i]))
                return false;
        return true;
    }
    case Json::value_t::number_float:
        return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
    default:
        return a == b;
    }
}

// nlohmann's reading of a text, nullopt where it refuses it (malformed, or a number past double's range).
inline std::optional<nlohmann::ordered_json> referenceParse(std::string_view text) {
    try {
        return nlohmann::ordered_json::parse(text.begin(), text.end());
    } catch (const nlohmann::ordered_json::exception&) {
        return std::nullopt;
    }
}

} // namespace tessaly::test
