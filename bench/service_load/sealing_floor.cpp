/*
 * Opens a sealed answer to get its plaintext back, and measures the CPU time that sealing such a
 * text takes. The same key serves both directions. Time comes from the calling thread's CPU clock,
 * so waiting and other threads do not count.
 */
#include "sealing_floor.h"

#include "protocol/json_text.h"
#include "figures.h"
#include "service/transport/request_codec.h"

#include <ctime>
#include <vector>

namespace tessaly::bench {

std::string answerPlaintext(const protocol::Bytes& key, std::string_view body) {
    const auto parsed = protocol::parseJsonText(body);
    if (!parsed || !parsed->is_object() || !parsed->contains("encrypted"))
        throw protocol::EnvelopeError("answer is not {\"encrypted\": envelope}");
    const protocol::Json& envelope = (*parsed)["encrypted"];
    const auto ciphertext = protocol::base64Decode(envelope.value("ciphertext", std::string()));
    const auto iv = protocol::base64Decode(envelope.value("iv", std::string()));
    if (!ciphertext || !iv || !envelope.contains("tag") || !envelope["tag"].contains("data"))
        throw protocol::EnvelopeError("envelope members missing");
    protocol::Bytes tag;
    // The tag is a JSON array of byte numbers, unlike the Base64 text of the other two members.
    for (const auto& byte : envelope["tag"]["data"])
        tag.push_back(byte.get<std::uint8_t>());
    const protocol::Bytes plain = protocol::gcmDecrypt(key, *iv, *ciphertext, tag);
    return {plain.begin(), plain.end()};
}

double threadCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double sealingCpuSeconds(const protocol::Bytes& key, std::string_view plaintext, std::size_t rounds) {
    std::vector<double> seconds;
    seconds.reserve(rounds);
    for (std::size_t i = 0; i < rounds; ++i) {
        const double start = threadCpuSeconds();
        {
            const std::string body = service::sealedTextBody(key, plaintext);
        } // freed inside the measure, as the service frees its answer
        seconds.push_back(threadCpuSeconds() - start);
    }
    // Nearest rank takes the lower middle of an even count: 4 rounds give rank ceil(2.0) = 2, the
    // second smallest. Zero rounds give 0.0. The median keeps a few slow rounds from shifting the
    // figure.
    return percentile(seconds, 50);
}

} // namespace tessaly::bench
