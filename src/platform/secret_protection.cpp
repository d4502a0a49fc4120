/*
 * Supplies the default options for callers that have none to give.
 */
#include "platform/secret_protection.h"

namespace tessaly::platform {

std::unique_ptr<SecretProtector> createSecretProtector() {
    return createSecretProtector(SecretProtectorOptions{});
}

} // namespace tessaly::platform
