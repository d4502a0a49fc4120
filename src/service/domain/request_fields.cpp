/*
 * Reads and checks single fields of a request body and reports a bad one by throwing Refusal.
 * textField() is the base for the text readers, which add a length limit or a list of names on
 * top. The length rule sits in requireLength(), so texts that did not come through
 * limitedTextField() can be held to it too.
 */
#include "service/domain/request_fields.h"

#include "service/domain/input_rules.h"
#include "service/domain/passwords.h"

namespace tessaly::service {

std::string textField(const Json& body, const char* key, const char* target) {
    const auto it = body.find(key);
    if (it == body.end() || it->is_null()) {
        return {};
    }
    if (!it->is_string()) {
        throw Refusal{400, Text::FieldInvalid, target != nullptr ? target : key};
    }
    return it->get<std::string>();
}

std::string limitedTextField(const Json& body, const char* key, std::size_t maxCharacters,
                             const char* target) {
    std::string text = textField(body, key, target);
    requireLength(text, maxCharacters, target != nullptr ? target : key);
    return text;
}

// `target` must not be null here, since it becomes Refusal's std::string; limitedTextField() puts
// the key in its place first. With a limit of 100, a text of 100 bytes passes and one of 401 is
// refused uncounted; only 101 to 400 bytes are counted.
void requireLength(std::string_view text, std::size_t maxCharacters, const char* target) {
    // Characters are never fewer than bytes / 4: long texts are told apart without counting.
    if (text.size() > maxCharacters &&
        (text.size() > 4 * maxCharacters || characterCount(text) > maxCharacters)) {
        throw Refusal{400, Text::TextTooLong, target, maxCharacters};
    }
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
    if (!icon.empty() && !isVaultIconName(icon)) {
        throw Refusal{400, Text::IconInvalid, "icon"};
    }
    return icon;
}

std::string withoutRemovalMarker(std::string value) {
    return value == removalMarker ? std::string() : value;
}

std::string vaultPasswordHashField(const std::string& password, const char* target) {
    requireLength(password, maxVaultPasswordLength, target);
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
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Each differing bit stays set in diff, so it ends at 0 only when all bytes match: 'a'
        // against 'b' leaves 3.
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

} // namespace tessaly::service
