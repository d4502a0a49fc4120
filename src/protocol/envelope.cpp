/*
 * Encrypts JSON objects with GCM into envelopes of ciphertext, IV and tag, and opens such
 * envelopes again. The sent and the received form differ only in the tag: Base64 text in one, a
 * list of byte values in the other. The public functions pick the form and share seal and open,
 * which do the encryption, the parsing and the checks on the content. Malformed members and keys
 * of the wrong size are reported as EnvelopeError.
 */
#include "protocol/envelope.h"

#include "protocol/gcm_in_place.h"
#include "protocol/json_text.h"
#include "protocol/wipe.h"

namespace tessaly::protocol {

namespace {

void checkKey(const Bytes& key) {
    if (key.size() != transportKeySize)
        throw EnvelopeError("transport key must be 32 bytes");
}

// Returns a reference into the envelope, which must outlive its use.
const Json& member(const Json& envelope, const char* name) {
    if (!envelope.is_object())
        throw EnvelopeError("envelope is not a JSON object");
    const auto it = envelope.find(name);
    if (it == envelope.end())
        throw EnvelopeError(std::string("envelope member '") + name + "' is missing");
    return *it;
}

Bytes base64Member(const Json& envelope, const char* name) {
    const Json& value = member(envelope, name);
    if (!value.is_string())
        throw EnvelopeError(std::string("envelope member '") + name + "' is not text");
    auto bytes = base64Decode(value.get_ref<const std::string&>());
    if (!bytes)
        throw EnvelopeError(std::string("envelope member '") + name + "' is not valid Base64");
    // Moves the bytes out of the optional; returning *bytes alone would copy them.
    return std::move(*bytes);
}

// The received form carries the tag as {"data": [byte, ...]}; other members of that object are ignored.
Bytes byteListTag(const Json& envelope) {
    const Json& tag = member(envelope, "tag");
    if (!tag.is_object())
        throw EnvelopeError("envelope member 'tag' is not an object");
    const auto data = tag.find("data");
    if (data == tag.end() || !data->is_array())
        throw EnvelopeError("envelope member 'tag' has no list 'data'");
    const auto& values = data->get_ref<const Json::array_t&>();
    if (values.size() != gcmTagSize)
        throw EnvelopeError("envelope tag must hold 16 byte values");
    Bytes bytes;
    bytes.reserve(gcmTagSize);
    for (const Json& value : values) {
        bool inRange = false;
        // The JSON library keeps signed and unsigned integers apart, so both are checked: 0 to 255
        // pass, while -1, 256 and 7.0 are refused.
        if (value.is_number_unsigned())
            inRange = value.get<std::uint64_t>() <= 255;
        else if (value.is_number_integer())
            inRange = value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= 255;
        if (!inRange)
            throw EnvelopeError("envelope tag holds a value that is not a byte");
        bytes.push_back(static_cast<std::uint8_t>(value.get<std::uint64_t>()));
    }
    return bytes;
}

// Both forms are built here. The key is checked again because the overload that takes an IV comes
// here directly.
Json seal(const Bytes& key, const Json& object, const Bytes& iv, bool tagAsByteList) {
    checkKey(key);
    if (!object.is_object())
        throw EnvelopeError("only a JSON object can be sealed");
    // The JSON text is encrypted where it lies, so a large body is not held twice.
    std::string text = toJsonText(object);
    auto* bytes = reinterpret_cast<std::uint8_t*>(text.data());
    Bytes tag(gcmTagSize);
    // From here on `text` holds the ciphertext, at the same length since GCM adds no padding.
    // `bytes` points into it, so the string must not be resized before it is encoded.
    detail::gcmSealInPlace(key, iv, bytes, text.size(), tag.data());

    Json envelope = Json::object();
    envelope["ciphertext"] = base64Encode(bytes, text.size());
    envelope["iv"] = base64Encode(iv);
    if (tagAsByteList) {
        Json data = Json::array();
        for (const std::uint8_t b : tag)
            data.push_back(b);
        Json tagObject = Json::object();
        tagObject["data"] = std::move(data);
        envelope["tag"] = std::move(tagObject);
    } else {
        envelope["tag"] = base64Encode(tag);
    }
    return envelope;
}

// Decrypts in the buffer that received the ciphertext, so there is a single plaintext buffer to
// wipe.
Json open(const Bytes& key, const Json& envelope, const Bytes& tag) {
    Bytes plaintext = base64Member(envelope, "ciphertext");
    // The opened text carries tokens and passwords; only the parsed document outlives this.
    struct Wiper {
        Bytes& bytes;
        // Runs on every way out, exceptions included, and before `plaintext` frees its memory
        // because the wiper is declared after it.
        ~Wiper() { wipe(bytes); }
    } const wiper{plaintext};
    const Bytes iv = base64Member(envelope, "iv");
    detail::gcmOpenInPlace(key, iv, plaintext.data(), plaintext.size(), tag);
    // The parser also refuses text that is not UTF-8, inside strings and out.
    auto result =
        parseJsonText(std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
    if (!result)
        throw EnvelopeError("envelope plaintext is not UTF-8 JSON");
    // Valid JSON such as [1] is refused too, matching what seal accepts.
    if (!result->is_object())
        throw EnvelopeError("envelope plaintext is not a JSON object");
    return std::move(*result);
}

} // namespace

// Draws a new random IV for each call, so sealing the same object twice gives different envelopes.
Json sealSentForm(const Bytes& key, const Json& object) {
    checkKey(key);
    return seal(key, object, randomBytes(envelopeIvSize), false);
}

// GCM needs a different IV for each text under one key; a caller that passes its own must see to
// that.
Json sealSentForm(const Bytes& key, const Json& object, const Bytes& iv) {
    return seal(key, object, iv, false);
}

Json sealReceivedForm(const Bytes& key, const Json& object) {
    checkKey(key);
    return seal(key, object, randomBytes(envelopeIvSize), true);
}

Json openSentForm(const Bytes& key, const Json& envelope) {
    checkKey(key);
    return open(key, envelope, base64Member(envelope, "tag"));
}

// The tag list is checked in full before anything is decrypted.
Json openReceivedForm(const Bytes& key, const Json& envelope) {
    checkKey(key);
    return open(key, envelope, byteListTag(envelope));
}

} // namespace tessaly::protocol
