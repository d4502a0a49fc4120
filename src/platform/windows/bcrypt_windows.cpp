#include "platform/bcrypt_hash.h"

namespace tessaly::platform::bcrypt {

// Windows has no bcrypt of its own: our implementation is the system's.
std::optional<std::string> hashSystem(std::string_view password, const Setting& setting) {
    return hashOwn(password, setting);
}

} // namespace tessaly::platform::bcrypt
