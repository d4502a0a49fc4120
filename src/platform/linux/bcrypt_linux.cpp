#include "platform/bcrypt_hash.h"

#include <crypt.h>
#include <memory>

namespace tessaly::platform::bcrypt {

namespace {

// crypt_data is about 32 KiB and holds the password while in use: on the heap, wiped after.
struct WipedCryptData {
    void operator()(crypt_data* data) const {
        wipe(data, sizeof *data);
        delete data;
    }
};

} // namespace

std::optional<std::string> hashSystem(std::string_view password, const Setting& setting) {
    std::string key(password);
    const std::string settingText(setting.text);
    const std::unique_ptr<crypt_data, WipedCryptData> scratch(new crypt_data{});
    const char* result = crypt_r(key.c_str(), settingText.c_str(), scratch.get());
    wipe(key.data(), key.size());
    // libxcrypt reports failure as a null pointer or a text starting with '*'.
    if (result == nullptr || result[0] == '*') {
        return std::nullopt;
    }
    std::string out(result);
    if (out.size() != hashLength) {
        return std::nullopt;
    }
    return out;
}

} // namespace tessaly::platform::bcrypt
