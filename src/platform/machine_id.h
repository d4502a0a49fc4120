#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessaly::platform {

struct MachineIdentifier {
    // Windows: the hardware UUID as "wmic csproduct get uuid" prints it. Linux: this application's
    // id for the machine, derived from its machine id. "unknown" when it could not be read.
    std::string identifier;
    // Why reading failed; empty when `identifier` came from the machine.
    std::string error;
};

// Reads the machine's identifier. Never fails: every failure gives "unknown" plus an error.
MachineIdentifier readMachineIdentifier();

// Parses the output of "wmic csproduct get uuid": split at "\n", trim each piece, keep the
// non-empty ones that do not contain "UUID", take the first; "unknown" when none is left.
std::string identifierFromCommandOutput(std::string_view output);

// The UUID property of Win32_ComputerSystemProduct as WMI hands it over (UTF-16), turned into the
// text the command route yields for it: UTF-8, blanks trimmed, case kept. Nothing when it is blank
// or not valid UTF-16.
std::optional<std::string> identifierFromWmiValue(std::u16string_view value);

} // namespace tessaly::platform
