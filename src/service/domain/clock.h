#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace tessaly::service {

// Milliseconds since the Unix epoch; tests pass a clock they move by hand.
using Clock = std::function<std::int64_t()>;

inline Clock systemClock() {
    return [] {
        return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
    };
}

} // namespace tessaly::service
