/*
 * Translates between parsed HTTP messages and what the handler works with, in both directions.
 * Inbound, decodeRequest checks the method, splits the path, picks out headers, opens the
 * encrypted form body and asks the ReplayGuard about its vector, ending in an ApiRequest or a
 * TransportFailure that failureStatus and failureText turn into an answer. Outbound, the
 * sealedBody overloads and sealedTextBody encrypt an answer into one JSON envelope. The functions
 * hold no state of their own; what lasts between requests sits in the guard the caller passes in.
 * The rest are small checks on framing, client identity and log text.
 */
#include "service/transport/request_codec.h"

#include "protocol/json_text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>

namespace tessaly::service {

namespace http = boost::beast::http;

namespace {

// Bridges Boost's string view to the standard one without copying, so the result is valid only as
// long as the message it points into.
std::string_view view(boost::beast::string_view s) {
    return {s.data(), s.size()};
}

// The size comparison must come first: std::equal gets no end for b and would read past a shorter
// one. The casts matter too, since tolower is undefined for negative char values.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Strips spaces and tabs, the optional whitespace HTTP allows around header values. The result
// still points into the caller's text.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// A missing header and an empty one both come back as an empty string, so callers cannot tell them
// apart. Of repeated headers, the first counts.
std::string headerValue(const HttpRequest& request, std::string_view name) {
    const auto it = request.find(boost::beast::string_view(name.data(), name.size()));
    return it == request.end() ? std::string() : std::string(view(it->value()));
}

// Parameters are cut off before comparing, so "application/x-www-form-urlencoded; charset=UTF-8"
// is accepted. Without a semicolon find gives npos and substr keeps the whole value.
bool isFormContentType(std::string_view contentType) {
    const std::string_view mediaType = trimmed(contentType.substr(0, contentType.find(';')));
    return equalsIgnoringCase(mediaType, "application/x-www-form-urlencoded");
}

// The three envelope members of a form body, each exactly once; other fields are ignored.
std::optional<Json> envelopeFromForm(std::string_view body) {
    const auto fields = protocol::formDecode(body);
    if (!fields)
        return std::nullopt;
    Json envelope = Json::object();
    for (const char* name : {"ciphertext", "iv", "tag"}) {
        // Counting before looking up refuses a repeated member instead of silently picking one of
        // the two, and guarantees that the find_if below hits.
        const auto count = std::count_if(fields->begin(), fields->end(),
                                         [&](const auto& field) { return field.first == name; });
        if (count != 1)
            return std::nullopt;
        const auto field =
            std::find_if(fields->begin(), fields->end(), [&](const auto& f) { return f.first == name; });
        envelope[name] = field->second;
    }
    return envelope;
}

} // namespace

int failureStatus(TransportFailure failure) {
    // There is no default label, so a compiler that checks switches over enums can point out a
    // newly added failure that has no status here.
    switch (failure) {
    case TransportFailure::MalformedRequest:
    case TransportFailure::MalformedPath:
    case TransportFailure::MalformedForm:
    case TransportFailure::MalformedEnvelope:
    case TransportFailure::Replayed:
        return 400;
    case TransportFailure::NoChannel:
        return 404;
    case TransportFailure::ChannelRefused:
        return 403;
    case TransportFailure::MethodNotAllowed:
        return 405;
    case TransportFailure::BodyTooLarge:
        return 413;
    case TransportFailure::HeadersTooLarge:
        return 431;
    case TransportFailure::TooManyChannels:
        return 429;
    case TransportFailure::Internal:
        return 500;
    case TransportFailure::Stopping:
        return 503;
    }
    // Reached only by a value that is none of the enumerators.
    return 500;
}

std::string failureText(TransportFailure failure) {
    switch (failure) {
    case TransportFailure::MalformedRequest:
        return "The request is not valid HTTP/1.1.";
    case TransportFailure::MalformedPath:
        return "The request path is malformed.";
    case TransportFailure::MalformedForm:
        return "The request body is not a valid form with ciphertext, iv and tag.";
    case TransportFailure::MalformedEnvelope:
        return "The request body could not be decrypted.";
    case TransportFailure::Replayed:
        return "This request was received before.";
    case TransportFailure::NoChannel:
        return "There is no live channel here.";
    case TransportFailure::ChannelRefused:
        return "The live channel was refused.";
    case TransportFailure::MethodNotAllowed:
        return "This method is not supported.";
    case TransportFailure::BodyTooLarge:
        return "The request body is too large.";
    case TransportFailure::HeadersTooLarge:
        return "The request headers are too large.";
    case TransportFailure::TooManyChannels:
        return "Too many live channels are open for this sign-in.";
    case TransportFailure::Internal:
        return "The service could not handle the request.";
    case TransportFailure::Stopping:
        return "The service is stopping.";
    }
    return "The service could not handle the request.";
}

// Empty segments are kept: "/" gives one empty segment and "/a/" gives "a" and "". A target that
// does not start with "/", such as "*" or an absolute URL, gives nullopt, as does one bad escape
// in any segment.
std::optional<std::vector<std::string>> decodePathSegments(std::string_view target) {
    const std::string_view path = target.substr(0, target.find_first_of("?#"));
    if (path.empty() || path.front() != '/')
        return std::nullopt;
    std::vector<std::string> segments;
    std::size_t start = 1;
    while (true) {
        const std::size_t slash = path.find('/', start);
        // After a trailing slash start equals path.size(), which substr still accepts, giving an
        // empty view; the loop then ends because no further slash is found.
        const std::string_view raw =
            path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
        auto decoded = protocol::percentDecodeSegment(raw);
        if (!decoded)
            return std::nullopt;
        segments.push_back(std::move(*decoded));
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    return segments;
}

bool hasStrictFraming(const HttpRequest& request) {
    const auto hosts = request.count(http::field::host);
    // version() is 11 for HTTP/1.1 and 10 for HTTP/1.0. The older version may leave Host out, but
    // two Host lines are refused for either.
    if (hosts > 1 || (request.version() >= 11 && hosts == 0))
        return false;
    const auto [first, last] = request.equal_range(http::field::transfer_encoding);
    if (first == last)
        return true;
    // Transfer-Encoding came with HTTP/1.1, so an older request that carries it has no agreed end.
    if (request.version() < 11)
        return false;
    // The codings of every Transfer-Encoding line in order; "chunked" alone is what we read.
    std::size_t codings = 0;
    bool onlyChunked = true;
    // Several header lines count as one list. "gzip, chunked" gives two codings and is refused,
    // and so are two lines that each say "chunked"; in ", chunked" the empty element is skipped,
    // leaving one.
    for (auto it = first; it != last; ++it) {
        std::string_view list = view(it->value());
        while (true) {
            const auto comma = list.find(',');
            const std::string_view coding = trimmed(list.substr(0, comma));
            if (!coding.empty()) {
                ++codings;
                onlyChunked = onlyChunked && equalsIgnoringCase(coding, "chunked");
            }
            if (comma == std::string_view::npos)
                break;
            list.remove_prefix(comma + 1);
        }
    }
    // Requiring exactly one coding also refuses a Transfer-Encoding header with an empty value,
    // where onlyChunked would still be true.
    return codings == 1 && onlyChunked;
}

std::string clientAddressKey(const boost::asio::ip::address& address) {
    if (address.is_v4())
        return address.to_string();
    const auto v6 = address.to_v6();
    // A dual-stack socket reports IPv4 clients in mapped form. Without this step they would all
    // fall into the same /64 and share one budget.
    if (v6.is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    auto bytes = v6.to_bytes();
    // Clears the lower 8 of the 16 bytes, so that all addresses of one /64 give the same key.
    // Building the address from the bytes alone also leaves out any scope id.
    std::fill(bytes.begin() + 8, bytes.end(), std::uint8_t{0});
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

// The scheme ends at the first space, so "bearer   abc " yields "abc", while a tab straight after
// the scheme does not count as a separator. Spaces inside the token are kept.
std::optional<std::string> bearerToken(std::string_view headerValue) {
    const std::string_view value = trimmed(headerValue);
    const auto space = value.find(' ');
    if (space == std::string_view::npos || !equalsIgnoringCase(value.substr(0, space), "Bearer"))
        return std::nullopt;
    const std::string_view token = trimmed(value.substr(space + 1));
    if (token.empty())
        return std::nullopt;
    return std::string(token);
}

// Checks run from cheap to costly, and the first that fails decides the answer. With a guard, a
// successful call has a lasting effect: decoding the same POST again within the window gives
// Replayed, so call it once per request.
std::variant<ApiRequest, TransportFailure> decodeRequest(const HttpRequest& request,
                                                         const protocol::Bytes& key,
                                                         std::string clientAddress, ReplayGuard* replay) {
    const http::verb method = request.method();
    const bool hasBody =
        method == http::verb::post || method == http::verb::put || method == http::verb::patch;
    // Other methods, HEAD and OPTIONS among them, end here. For GET and DELETE a body may be
    // present but is not looked at.
    if (!hasBody && method != http::verb::get && method != http::verb::delete_)
        return TransportFailure::MethodNotAllowed;

    auto segments = decodePathSegments(view(request.target()));
    if (!segments)
        return TransportFailure::MalformedPath;

    ApiRequest api;
    api.method = std::string(view(http::to_string(method)));
    api.segments = std::move(*segments);
    api.locale = headerValue(request, "X-User-Locale");
    api.deviceHash = headerValue(request, "X-Device-ID-HASH");
    // A missing Authorization header or another scheme is no failure at this point; the request
    // goes on without a token from here.
    if (const auto it = request.find(http::field::authorization); it != request.end())
        api.bearerToken = bearerToken(view(it->value()));
    api.clientAddress = std::move(clientAddress);

    if (hasBody) {
        // A client that names no content type still gets its form read; another type is refused.
        if (const auto it = request.find(http::field::content_type);
            it != request.end() && !isFormContentType(view(it->value())))
            return TransportFailure::MalformedForm;
        const auto envelope = envelopeFromForm(request.body());
        if (!envelope)
            return TransportFailure::MalformedForm;
        // Only EnvelopeError becomes an answer to the client; other exceptions pass through to the
        // caller.
        try {
            api.body = protocol::openSentForm(key, *envelope);
        } catch (const protocol::EnvelopeError&) {
            return TransportFailure::MalformedEnvelope;
        }
        // Only a body that opened counts: made-up vectors would only fill the memory.
        if (replay != nullptr) {
            // The guard compares decoded bytes, not Base64 text. at("iv") finds its member because
            // envelopeFromForm returns either all three or nothing.
            const auto iv = protocol::base64Decode(envelope->at("iv").get<std::string>());
            if (!iv || !replay->firstUse(*iv, ReplayGuard::Clock::now()))
                return TransportFailure::Replayed;
        }
    }
    return api;
}

std::string sealedBody(const protocol::Bytes& key, const Json& object) {
    Json answer = Json::object();
    answer["encrypted"] = protocol::sealReceivedForm(key, object);
    // Same bytes as dump(), without its per-character cost on multi-megabyte listings.
    return protocol::toJsonText(answer);
}

std::string sealedTextBody(const protocol::Bytes& key, std::string_view objectText) {
    // The length test protects front() and back() from empty text. Only the two ends are checked,
    // so the caller must supply valid JSON with no whitespace around it; the content goes into the
    // envelope as it is.
    if (objectText.size() < 2 || objectText.front() != '{' || objectText.back() != '}')
        throw std::invalid_argument("answer is not an object");
    // Every answer under a fresh IV, even the same text handed out again.
    const protocol::Bytes iv = protocol::randomBytes(protocol::envelopeIvSize);
    protocol::GcmSealer sealer(key, iv);

    // Written out directly, members in sealReceivedForm's order: Base64 needs no escaping, so the
    // megabytes of ciphertext need no JSON writer scanning them. The text is encrypted a slice at
    // a time into a buffer that stays in the CPU cache and encoded from there into the body, so
    // the ciphertext is never held whole.
    constexpr std::size_t slice = 48 * 1024; // a multiple of 3: no padding inside the text
    constexpr std::string_view head = R"({"encrypted":{"ciphertext":")";
    const std::size_t size = objectText.size();
    std::string body;
    // Base64 turns each 3 bytes, or part of 3, into 4 characters: 100000 bytes need 33334 groups,
    // or 133336 characters. The extra 160 is for the vector, the tag and the closing brackets; a
    // low estimate would cost a reallocation, not correctness.
    body.reserve(head.size() + (size + 2) / 3 * 4 + 160);
    body += head;
    std::array<std::uint8_t, slice> piece;
    const auto* text = reinterpret_cast<const std::uint8_t*>(objectText.data());
    // 100000 bytes go through as slices of 49152, 49152 and 1696, giving 65536, 65536 and 2264
    // characters. Only the last slice can end in padding, so the pieces join into one valid Base64
    // text.
    for (std::size_t at = 0; at < size; at += slice) {
        const std::size_t length = std::min(slice, size - at);
        sealer.update(text + at, length, piece.data());
        const std::size_t from = body.size();
        // The body grows by exactly the encoded length first, so the encoder can write in place
        // without a temporary string.
        body.resize(from + (length + 2) / 3 * 4);
        protocol::base64EncodeTo(body.data() + from, piece.data(), length);
    }
    // The tag covers all the slices, so it can be taken only after the last update.
    const protocol::Bytes tag = sealer.finish();
    body += R"(","iv":")" + protocol::base64Encode(iv) + R"(","tag":{"data":[)";
    for (std::size_t i = 0; i < tag.size(); ++i) {
        if (i != 0)
            body.push_back(',');
        // The tag is an array of decimal numbers, not Base64: bytes 0x0A and 0xFF become 10,255.
        body += std::to_string(tag[i]);
    }
    body += "]}}}";
    return body;
}

std::string sealedBody(const protocol::Bytes& key, const ApiReply& reply) {
    // Ready-made text wins when a reply carries both. Either way an answer that is not an object
    // throws std::invalid_argument, so the caller has to be prepared for that.
    if (reply.text)
        return sealedTextBody(key, *reply.text);
    if (!reply.body.is_object())
        throw std::invalid_argument("answer is not an object");
    return sealedBody(key, reply.body);
}

std::string loggablePath(std::string_view target) {
    // Dropping the query keeps its values out of the log. Percent escapes are not decoded, so
    // "%0A" stays three harmless characters.
    const std::string_view path = target.substr(0, target.find_first_of("?#"));
    std::string out;
    out.reserve(path.size());
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        // Space counts as unprintable here, so a logged path is one word: a raw space becomes \x20
        // and a line feed \x0A. The unsigned copy keeps bytes from 0x80 up from giving a negative
        // index into hex.
        if (c < 0x21 || c > 0x7E) {
            static constexpr char hex[] = "0123456789ABCDEF";
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

} // namespace tessaly::service
