#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaly::protocol {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t transportKeySize = 32;
inline constexpr std::size_t envelopeIvSize = 16;
inline constexpr std::size_t gcmTagSize = 16;

// Any failure to seal or open: bad key, malformed member, tag that does not authenticate,
// plaintext that is not a UTF-8 JSON object. Never carries secret material in its text.
class EnvelopeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Base64, standard alphabet with "=" padding. Decoding rejects anything else (no blanks).
std::string base64Encode(const std::uint8_t* data, std::size_t size);
inline std::string base64Encode(const Bytes& b) { return base64Encode(b.data(), b.size()); }
inline std::string base64Encode(std::string_view s) {
    return base64Encode(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}
std::optional<Bytes> base64Decode(std::string_view text);
// Writes the Base64 of `size` bytes to `out`, which has room for (size + 2) / 3 * 4 characters.
void base64EncodeTo(char* out, const std::uint8_t* data, std::size_t size);

// The transport key from its 44-character Base64 form; throws EnvelopeError unless it is 32 bytes.
Bytes decodeTransportKey(std::string_view base64Key);

// The OS's cryptographically secure random source.
Bytes randomBytes(std::size_t count);

// AES-256-GCM, no AAD, 16-byte tag. Any IV length: 12 bytes are used directly, other
// lengths go through GHASH as SP 800-38D prescribes.
struct GcmSealed {
    Bytes ciphertext;
    Bytes tag;
};
GcmSealed gcmEncrypt(const Bytes& key, const Bytes& iv, const std::uint8_t* plaintext, std::size_t size);
// Throws EnvelopeError when the tag does not authenticate the ciphertext.
Bytes gcmDecrypt(const Bytes& key, const Bytes& iv, const Bytes& ciphertext, const Bytes& tag);

// The same sealing for a plaintext taken in pieces, so that a large one need never be held whole
// as ciphertext: each piece is encrypted as it comes, and the tag is taken at the end.
class GcmSealer {
public:
    GcmSealer(const Bytes& key, const Bytes& iv);
    ~GcmSealer();
    GcmSealer(const GcmSealer&) = delete;
    GcmSealer& operator=(const GcmSealer&) = delete;

    // Encrypts the next `size` bytes of plaintext from `in` to `out` (which may be `in`).
    void update(const std::uint8_t* in, std::size_t size, std::uint8_t* out);
    // The 16-byte tag over everything encrypted; nothing may follow.
    Bytes finish();

private:
    struct Context;
    std::unique_ptr<Context> m_context;
};

// The form the client sends: {"ciphertext": b64, "iv": b64, "tag": b64}.
Json sealSentForm(const Bytes& key, const Json& object);
Json sealSentForm(const Bytes& key, const Json& object, const Bytes& iv); // fixed IV, for tests
Json openSentForm(const Bytes& key, const Json& envelope);

// The form the client receives: {"ciphertext": b64, "iv": b64, "tag": {"data": [16 ints]}}.
Json sealReceivedForm(const Bytes& key, const Json& object);
Json openReceivedForm(const Bytes& key, const Json& envelope);

// application/x-www-form-urlencoded: "+" for blank, everything outside [A-Za-z0-9*-._] as %XX.
using FormFields = std::vector<std::pair<std::string, std::string>>;
std::string formEncodeValue(std::string_view value);
std::string formEncode(const FormFields& fields);
// Decodes "a=b&c=d"; nullopt for a malformed escape.
std::optional<FormFields> formDecode(std::string_view body);

// Percent-encodes one path segment so that "/", "?", "%", "#" and blanks stay inside it.
std::string percentEncodeSegment(std::string_view segment);
// Reverses percentEncodeSegment; nullopt for a malformed escape.
std::optional<std::string> percentDecodeSegment(std::string_view segment);

} // namespace tessaly::protocol
