// Form bodies and path segments as the service reads them: formDecode, percentDecodeSegment and
// the service's split of a request target into decoded segments. Whatever decodes must encode
// back to text that decodes to the same thing.

#include "fuzz_support.h"

#include <service/transport/request_codec.h>

using namespace tessaly;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::textOf(data, size);

    if (const auto fields = protocol::formDecode(text)) {
        const std::string encoded = protocol::formEncode(*fields);
        const auto again = protocol::formDecode(encoded);
        // A field with an empty name and value encodes as "=", which still names a field.
        fuzz::check(again && *again == *fields, "form fields survive encoding");
    }

    if (const auto segment = protocol::percentDecodeSegment(text)) {
        const std::string encoded = protocol::percentEncodeSegment(*segment);
        fuzz::check(encoded.find('/') == std::string::npos, "an encoded segment holds no slash");
        const auto again = protocol::percentDecodeSegment(encoded);
        fuzz::check(again && *again == *segment, "a segment survives encoding");
    }

    if (const auto segments = service::decodePathSegments(text)) {
        fuzz::check(!segments->empty(), "a path has at least one segment");
        std::string target;
        for (const std::string& segment : *segments)
            target += '/' + protocol::percentEncodeSegment(segment);
        const auto again = service::decodePathSegments(target);
        fuzz::check(again && *again == *segments, "segments survive encoding");
    }
    return 0;
}
