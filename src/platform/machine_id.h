#pragma once

#include <string>
#include <string_view>

namespace tessaly::platform {

struct MachineIdentifier {
    // The hardware UUID as "wmic csproduct get uuid" prints it, or "unknown".
    std::string identifier;
    // Why reading failed; empty when `identifier` came from the machine.
    std::string error;
};

// Reads the machine's hardware UUID. Never fails: every failure gives "unknown" plus an error.
MachineIdentifier readMachineIdentifier();

// Parses the output of "wmic csproduct get uuid": split at "\n", trim each piece, keep the
// non-empty ones that do not contain "UUID", take the first; "unknown" when none is left.
std::string identifierFromCommandOutput(std::string_view output);

} // namespace tessaly::platform
