#pragma once

// Shared by the fuzz targets: the transport key they seal and open with, the check that turns a
// broken promise into a finding, and sealing a fuzzed plaintext so that the code behind an
// envelope is reached (a fuzzer does not guess authentication tags).

#include <protocol/envelope.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tessaly::fuzz {

inline const protocol::Bytes& transportKey() {
    static const protocol::Bytes key = [] {
        protocol::Bytes bytes(protocol::transportKeySize);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
        return bytes;
    }();
    return key;
}

// A property of the code under test that does not hold: abort, so that libFuzzer keeps the input.
inline void check(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

inline std::string_view textOf(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The bytes as GCM ciphertext under the transport key with a fixed vector, in the form the
// service sends ("tag" as {"data": [bytes]}) or the form the client sends ("tag" as Base64).
inline protocol::Json sealedEnvelope(std::string_view plaintext, bool tagAsByteList) {
    const protocol::Bytes iv(protocol::envelopeIvSize, 0x5A);
    const protocol::GcmSealed sealed = protocol::gcmEncrypt(
        transportKey(), iv, reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size());
    protocol::Json envelope = protocol::Json::object();
    envelope["ciphertext"] = protocol::base64Encode(sealed.ciphertext);
    envelope["iv"] = protocol::base64Encode(iv);
    if (tagAsByteList) {
        protocol::Json bytes = protocol::Json::array();
        for (const std::uint8_t b : sealed.tag)
            bytes.push_back(b);
        envelope["tag"] = {{"data", std::move(bytes)}};
    } else {
        envelope["tag"] = protocol::base64Encode(sealed.tag);
    }
    return envelope;
}

} // namespace tessaly::fuzz
