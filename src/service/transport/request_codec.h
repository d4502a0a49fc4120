#pragma once

#include "service/transport/api_types.h"
#include "service/transport/replay_guard.h"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>
#include <protocol/envelope.h>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessaly::service {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Why the transport answers a request itself instead of passing it on.
enum class TransportFailure {
    MalformedRequest,  // 400: not valid HTTP/1.1
    MalformedPath,     // 400: a segment with a bad %-escape, or not an origin-form target
    MalformedForm,     // 400: not a form, a bad escape, or ciphertext/iv/tag missing or repeated
    MalformedEnvelope, // 400: the envelope does not open (bad Base64, wrong key, altered data)
    Replayed,          // 400: a sealed body whose initialisation vector was seen lately
    NoChannel,         // 404: an upgrade request for a path that is no live channel
    ChannelRefused,    // 403 (401 without a token): the handler refused the live channel
    MethodNotAllowed,  // 405
    BodyTooLarge,      // 413
    HeadersTooLarge,   // 431
    TooManyChannels,   // 429: the session has as many live channels open as it may
    Internal,          // 500: the handler failed
    Stopping,          // 503: the service is shutting down
};

int failureStatus(TransportFailure failure);
// English text for the `message` member of the sealed answer.
std::string failureText(TransportFailure failure);

// Splits the target's path at "/" (the query is ignored), drops the empty first segment and
// only then percent-decodes each segment, so "a%2Fb" stays one segment "a/b".
std::optional<std::vector<std::string>> decodePathSegments(std::string_view target);

// Whether the header frames the request unambiguously (RFC 9112): an HTTP/1.1 request names
// exactly one Host, and a body is framed by Content-Length or by "chunked" as its only transfer
// coding (HTTP/1.0 has none). Anything else is refused and the connection closed, since where
// such a request ends, and so where the next one starts, is a guess.
bool hasStrictFraming(const HttpRequest& request);

// The client as rate limits and budgets count it: an IPv4 address (also when it arrives mapped
// into IPv6), or the /64 of an IPv6 address, the block one end site gets.
std::string clientAddressKey(const boost::asio::ip::address& address);

// "Bearer <token>" (scheme in any case) → token; nullopt for anything else or an empty token.
std::optional<std::string> bearerToken(std::string_view headerValue);

// The request as the handler sees it: segments decoded, headers picked out, the sealed form
// body opened for POST, PUT and PATCH. With `replay`, a body whose vector it has seen is refused.
std::variant<ApiRequest, TransportFailure> decodeRequest(const HttpRequest& request,
                                                         const protocol::Bytes& key,
                                                         std::string clientAddress,
                                                         ReplayGuard* replay = nullptr);

// {"encrypted": envelope} as compact JSON text, the tag in the received form.
std::string sealedBody(const protocol::Bytes& key, const Json& object);
// The same for an object given as its compact JSON text; the envelope holds these bytes.
// Throws std::invalid_argument when the text is plainly no object.
std::string sealedTextBody(const protocol::Bytes& key, std::string_view objectText);
// The handler's answer sealed: its text when it has one, else its body.
std::string sealedBody(const protocol::Bytes& key, const ApiReply& reply);

// The target's path without query, with control and non-ASCII bytes escaped: safe for a log line.
std::string loggablePath(std::string_view target);

} // namespace tessaly::service
