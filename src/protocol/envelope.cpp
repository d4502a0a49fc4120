#include "protocol/envelope.h"

#include <cstring>

namespace tessaly::protocol {

namespace {

bool isUtf8(const std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        // Bodies are mostly ASCII: skip eight such bytes at a time.
        if (n - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p + i, sizeof word);
            if ((word & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        const std::uint8_t lead = p[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        std::uint32_t codePoint;
        std::uint32_t smallest;
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            codePoint = lead & 0x1Fu;
            smallest = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            codePoint = lead & 0x0Fu;
            smallest = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            codePoint = lead & 0x07u;
            smallest = 0x10000;
        } else {
            return false;
        }
        if (n - i < length)
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            const std::uint8_t next = p[i + k];
            if ((next & 0xC0) != 0x80)
                return false;
            codePoint = (codePoint << 6) | (next & 0x3Fu);
        }
        // Overlong forms, UTF-16 surrogates and values past U+10FFFF are not UTF-8.
        if (codePoint < smallest || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

void checkKey(const Bytes& key) {
    if (key.size() != transportKeySize)
        throw EnvelopeError("transport key must be 32 bytes");
}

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
    if (data->size() != gcmTagSize)
        throw EnvelopeError("envelope tag must hold 16 byte values");
    Bytes bytes;
    bytes.reserve(gcmTagSize);
    for (const Json& value : *data) {
        bool inRange = false;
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

Json seal(const Bytes& key, const Json& object, const Bytes& iv, bool tagAsByteList) {
    checkKey(key);
    if (!object.is_object())
        throw EnvelopeError("only a JSON object can be sealed");
    std::string text;
    try {
        text = object.dump();
    } catch (const Json::exception&) {
        throw EnvelopeError("object holds text that is not UTF-8");
    }
    const GcmSealed sealed =
        gcmEncrypt(key, iv, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());

    Json envelope = Json::object();
    envelope["ciphertext"] = base64Encode(sealed.ciphertext);
    envelope["iv"] = base64Encode(iv);
    if (tagAsByteList) {
        Json data = Json::array();
        for (const std::uint8_t b : sealed.tag)
            data.push_back(b);
        Json tag = Json::object();
        tag["data"] = std::move(data);
        envelope["tag"] = std::move(tag);
    } else {
        envelope["tag"] = base64Encode(sealed.tag);
    }
    return envelope;
}

Json open(const Bytes& key, const Json& envelope, const Bytes& tag) {
    const Bytes ciphertext = base64Member(envelope, "ciphertext");
    const Bytes iv = base64Member(envelope, "iv");
    const Bytes plaintext = gcmDecrypt(key, iv, ciphertext, tag);
    if (!isUtf8(plaintext.data(), plaintext.size()))
        throw EnvelopeError("envelope plaintext is not UTF-8");
    const auto* begin = reinterpret_cast<const char*>(plaintext.data());
    Json result;
    try {
        result = Json::parse(begin, begin + plaintext.size());
    } catch (const Json::exception&) {
        throw EnvelopeError("envelope plaintext is not JSON");
    }
    if (!result.is_object())
        throw EnvelopeError("envelope plaintext is not a JSON object");
    return result;
}

} // namespace

Json sealSentForm(const Bytes& key, const Json& object) {
    checkKey(key);
    return seal(key, object, randomBytes(envelopeIvSize), false);
}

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

Json openReceivedForm(const Bytes& key, const Json& envelope) {
    checkKey(key);
    return open(key, envelope, byteListTag(envelope));
}

} // namespace tessaly::protocol
