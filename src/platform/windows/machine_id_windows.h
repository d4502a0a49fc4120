#pragma once

#include <string>

namespace tessaly::platform {

struct WmiProductUuid {
    // The UUID property of Win32_ComputerSystemProduct; empty when it could not be read.
    std::string identifier;
    // Why it could not be read; empty when `identifier` holds the value.
    std::string error;
};

// Asks WMI through COM, in this process: no command is started. Safe on any thread; a thread
// without a COM apartment joins the multithreaded one for the duration of the call.
WmiProductUuid readProductUuidThroughWmi();

} // namespace tessaly::platform
