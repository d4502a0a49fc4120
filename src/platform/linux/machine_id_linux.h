#pragma once

#include "platform/machine_id.h"

#include <string>

namespace tessaly::platform {

// The firmware's hardware UUID as the kernel exposes it. The file is often readable by root only.
inline constexpr const char* productUuidPath = "/sys/class/dmi/id/product_uuid";

// Reads a product UUID file: trimmed and upper-cased, as the Windows tools print it.
MachineIdentifier readMachineIdentifierFromFile(const std::string& path);

} // namespace tessaly::platform
