#pragma once

#include "service/domain/messages.h"
#include "service/transport/api_types.h"

#include <string>

namespace tessaly::service {

// A refusal raised anywhere below a request handler; the service turns it into the answer
// {"message", "target"}.
struct Refusal {
    int status = 400;
    Text text = Text::BadRequest;
    std::string target;     // empty: the answer names no field
    std::size_t number = 0; // for the texts that name one
};

// A text field of a request body: missing or null reads as the empty text; any other type is
// refused with `target` (the field's own name when left out).
std::string textField(const Json& body, const char* key, const char* target = nullptr);
// The same, refused with `target` when it has more than `maxCharacters` characters.
std::string limitedTextField(const Json& body, const char* key, std::size_t maxCharacters,
                             const char* target = nullptr);
// Refuses `text` with `target` when it has more than `maxCharacters` characters.
void requireLength(std::string_view text, std::size_t maxCharacters, const char* target);
// A boolean field: missing or null reads as `missing`; any other type is refused.
bool boolField(const Json& body, const char* key, bool missing);
// The `icon` field lower-cased: empty stays empty, anything else must be one of the ten names.
std::string iconField(const Json& body);
// url and notes as stored: the removal marker stands for the empty text.
std::string withoutRemovalMarker(std::string value);
// The bcrypt hash of a vault access password; refuses a password with a NUL byte, where bcrypt
// would stop reading, so the stored hash would not be of the password typed.
std::string vaultPasswordHashField(const std::string& password, const char* target);
// Compares two secrets without stopping at the first difference.
bool sameSecret(const std::string& a, const std::string& b);

} // namespace tessaly::service
