#pragma once

#include "protocol/envelope.h"

#include <cstddef>
#include <string>
#include <string_view>

// What sealing an answer costs by itself: the floor that the service's work for a large answer
// is compared with, measured on the benchmark's own thread in the same run.
namespace tessaly::bench {

// The bytes sealed inside an answer body {"encrypted": envelope}, exactly as the service sealed
// them. Throws protocol::EnvelopeError when the body does not open under `key`.
std::string answerPlaintext(const protocol::Bytes& key, std::string_view body);

// CPU seconds of the calling thread so far.
double threadCpuSeconds();

// The median over `rounds` of the CPU seconds this thread takes to seal `plaintext` alone, with
// the service's own sealing of an answer text (AES-256-GCM under a fresh 16-byte IV, Base64 of
// the ciphertext, the envelope's few members around it).
double sealingCpuSeconds(const protocol::Bytes& key, std::string_view plaintext, std::size_t rounds);

} // namespace tessaly::bench
