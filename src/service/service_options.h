#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <protocol/envelope.h>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessaly::service {

// What the command line asks for, checked but not yet acted upon.
struct ServiceOptions {
    std::string host;
    std::uint16_t port = 0;
    std::filesystem::path dataDir;
    std::filesystem::path transportKeyFile;
    std::filesystem::path tlsCertFile; // empty without TLS
    std::filesystem::path tlsKeyFile;
    bool tls() const { return !tlsCertFile.empty(); }
};

struct HelpRequested {};

// A problem with the command line or a file it names; the text is meant for the operator.
struct OptionsError {
    std::string message;
};

using ParsedOptions = std::variant<ServiceOptions, HelpRequested, OptionsError>;

ParsedOptions parseOptions(const std::vector<std::string_view>& arguments);
std::string usageText(std::string_view programName);

// "HOST:PORT" or "[v6]:PORT"; nullopt when it is not of that shape.
struct ListenAddress {
    std::string host;
    std::uint16_t port = 0;
};
std::optional<ListenAddress> parseListenAddress(std::string_view text);

// True for "localhost", 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8. Names other than
// "localhost" are not resolved: only literal addresses count.
bool isLoopbackHost(std::string_view host);

// Reads the 44 Base64 characters (one trailing newline allowed) and returns the 32-byte key,
// or an error that never quotes the file's content.
std::variant<protocol::Bytes, OptionsError> readTransportKeyFile(const std::filesystem::path& file);

} // namespace tessaly::service
