#include "platform/linux/machine_id_linux.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tessaly::platform {

MachineIdentifier readMachineIdentifierFromFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return {"unknown", "cannot read " + path + ": " + std::strerror(errno)};
    }
    std::ostringstream content;
    content << file.rdbuf();
    if (file.bad()) {
        return {"unknown", "cannot read " + path};
    }
    // The kernel file holds one line; the same rule as for the command output picks it.
    std::string identifier = identifierFromCommandOutput(content.str());
    if (identifier == "unknown") {
        return {"unknown", path + " holds no identifier"};
    }
    std::transform(identifier.begin(), identifier.end(), identifier.begin(), [](unsigned char c) {
        return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
    });
    return {identifier, {}};
}

MachineIdentifier readMachineIdentifier() {
    return readMachineIdentifierFromFile(productUuidPath);
}

} // namespace tessaly::platform
