#pragma once

#include "protocol/envelope.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

// What the service benchmarks share besides the wire: figures, and the values their requests carry.
namespace tessaly::bench {

inline double toMs(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Nearest-rank percentile; `values` is sorted on the way.
inline double percentile(std::vector<double>& values, double p) {
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// Other work on the machine shows up in every figure; the 1-minute load average tells of it.
inline std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    std::string five;
    in >> one >> five;
    return in ? one + " (1 min), " + five + " (5 min)" : std::string("unknown");
}

inline std::string randomHex(std::size_t bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const auto b : protocol::randomBytes(bytes)) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

// The body of a sign-in, or with `repeat` of a registration.
inline protocol::Json credentials(const std::string& email, const std::string& password, bool repeat) {
    protocol::Json body = protocol::Json::object();
    body["email"] = email;
    body["password"] = password;
    if (repeat)
        body["passwordRepeat"] = password;
    return body;
}

} // namespace tessaly::bench
