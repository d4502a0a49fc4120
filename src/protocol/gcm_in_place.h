#pragma once

#include "protocol/envelope.h"

// In-place AES-256-GCM for the envelope code, which owns its buffers and need not copy a
// megabyte body into a second one. Same rules as gcmEncrypt / gcmDecrypt.
namespace tessaly::protocol::detail {

// Encrypts size bytes at data in place and writes the 16-byte tag to tag.
void gcmSealInPlace(const Bytes& key, const Bytes& iv, std::uint8_t* data, std::size_t size,
                    std::uint8_t* tag);

// Decrypts size bytes at data in place. Throws EnvelopeError when the tag does not authenticate;
// data is then wiped, so no unauthenticated plaintext is left behind.
void gcmOpenInPlace(const Bytes& key, const Bytes& iv, std::uint8_t* data, std::size_t size,
                    const Bytes& tag);

} // namespace tessaly::protocol::detail
