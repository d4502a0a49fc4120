#pragma once

#include "platform/machine_id.h"

#include <array>
#include <string>
#include <vector>

namespace tessaly::platform {

// The machine id systemd keeps, and the copy D-Bus keeps (on systems without systemd the only one).
inline constexpr const char* machineIdPath = "/etc/machine-id";
inline constexpr const char* dbusMachineIdPath = "/var/lib/dbus/machine-id";

using MachineId = std::array<unsigned char, 16>;

// The identifier from the first of `paths` that holds a machine id (32 hexadecimal digits, blanks
// around them allowed), or "unknown" with every file's problem.
MachineIdentifier readMachineIdentifierFromFiles(const std::vector<std::string>& paths);

// The machine id is confidential to the machine; what leaves it is this application's own id for
// the machine: HMAC-SHA256 keyed with the machine id over a fixed application id, the first 16
// bytes made a version 4 UUID, as upper-case UUID text (empty if OpenSSL fails). systemd derives
// its app-specific ids the same way: `systemd-id128 machine-id --app-specific=<application id>`
// shows the same UUID.
std::string appSpecificIdentifier(const MachineId& machineId);

} // namespace tessaly::platform
