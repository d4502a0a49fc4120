// Opening envelopes, both forms. The first byte chooses what the rest is: an envelope as it comes
// off the wire (members, Base64, the tag's byte list), or a plaintext that is sealed here so that
// opening goes on to the JSON reader behind the authentication.

#include "fuzz_support.h"

#include <protocol/json_text.h>

using namespace tessaly;
using protocol::Json;

namespace {

template <typename Open> std::optional<Json> tryOpen(Open open, const Json& envelope) {
    try {
        return open(fuzz::transportKey(), envelope);
    } catch (const protocol::EnvelopeError&) {
        return std::nullopt;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::string_view rest = fuzz::textOf(data + 1, size - 1);
    if ((data[0] & 1) == 0) {
        // Refused envelopes throw EnvelopeError and nothing else; anything else escapes as a finding.
        const auto envelope = protocol::parseJsonText(rest);
        if (!envelope)
            return 0;
        tryOpen(protocol::openReceivedForm, *envelope);
        tryOpen(protocol::openSentForm, *envelope);
        return 0;
    }
    // An authentic envelope opens exactly when its plaintext is a JSON object, to that object.
    const auto parsed = protocol::parseJsonText(rest);
    const bool isObject = parsed && parsed->is_object();
    const auto received = tryOpen(protocol::openReceivedForm, fuzz::sealedEnvelope(rest, true));
    const auto sent = tryOpen(protocol::openSentForm, fuzz::sealedEnvelope(rest, false));
    fuzz::check(received.has_value() == isObject, "received form opens exactly the objects");
    fuzz::check(sent.has_value() == isObject, "sent form opens exactly the objects");
    if (isObject) {
        fuzz::check(*received == *parsed && *sent == *parsed, "opened object equals the plaintext's");
        // Sealing what was opened and opening it again gives it back.
        const Json again = protocol::openReceivedForm(fuzz::transportKey(),
                                                      protocol::sealReceivedForm(fuzz::transportKey(), *received));
        fuzz::check(again == *received, "seal then open gives the object back");
    }
    return 0;
}
