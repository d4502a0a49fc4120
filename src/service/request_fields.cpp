/*
 * Reads fields from a JSON request body and prepares secrets for storing or comparing. Bad input
 * is reported by throwing a Refusal with status 400 that names the field, while a missing or null
 * field counts as not given.
 */
#include "request_fields.h"

#include "input_rules.h"
#include "passwords.h"

namespace tessaly::service {

std::string textField(const Json& body, const char* key, const char* target) {
    const auto it = body.find(key);
    if (it == body.end() || it->is_null()) {
        return {};
    }
    if (!it->is_string()) {
        // The refusal names target when one is given, otherwise the key that was read.
        throw Refusal{400, Text::FieldInvalid, target != nullptr ? target : key};
    }
    return it->get<std::string>();
}

bool boolField(const Json& body, const char* key, bool missing) {
    const auto it = body.find(key);
    if (it == body.end() || it->is_null()) {
        return missing;
    }
    if (!it->is_boolean()) {
        throw Refusal{400, Text::FieldInvalid, key};
    }
    return it->get<bool>();
}

std::string iconField(const Json& body) {
    std::string icon = lowerAscii(trimmed(textField(body, "icon")));
    // The check sees the trimmed, lower-case form, which is also what is returned; empty passes as
    // no icon.
    if (!icon.empty() && !isVaultIconName(icon)) {
        throw Refusal{400, Text::IconInvalid, "icon"};
    }
    return icon;
}

std::string withoutRemovalMarker(std::string value) {
    return value == removalMarker ? std::string() : value;
}

std::string vaultPasswordHashField(const std::string& password, const char* target) {
    if (password.find('\0') != std::string::npos) {
        throw Refusal{400, Text::FieldInvalid, target};
    }
    return hashVaultPassword(password);
}

bool sameSecret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char diff = 0;
    // Collects differences without leaving early, so the time taken does not show where the
    // strings differ.
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

} // namespace tessaly::service
