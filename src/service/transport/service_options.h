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
    // Empty: $CREDENTIALS_DIRECTORY/data.key when systemd passes one, else data.key in dataDir.
    std::filesystem::path dataKeyFile;
    std::size_t maxConnections = 10000;
    std::size_t maxConnectionsPerAddress = 256; // 0: no per-address limit
    std::size_t headerTimeoutSeconds = 10;
    // A postgresql:// address of the shared database; empty: SQLite in dataDir.
    std::string databaseUrl;
    // Holds the database password; empty: libpq's own sources (PGPASSWORD, ~/.pgpass).
    std::filesystem::path databasePasswordFile;
    // Served read-only at /apps/tessaly/ for the app's self-updater; empty: not served.
    std::filesystem::path updatesDir;
    // Check the options and what they name, then exit instead of serving.
    bool checkConfig = false;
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

// Where the data key is read from: --data-key-file, else the credential systemd passes in
// `credentialsDirectory` (its $CREDENTIALS_DIRECTORY; empty when it passes none) when it holds
// data.key, else data.key in the data folder.
struct DataKeyLocation {
    std::filesystem::path file;
    bool fromServiceManager = false; // a systemd credential
};
DataKeyLocation dataKeyLocation(const ServiceOptions& options,
                                const std::filesystem::path& credentialsDirectory);

// Reads the database password file: its first line. An error never quotes the content.
std::variant<std::string, OptionsError> readDatabasePasswordFile(const std::filesystem::path& file);

// Reads the 44 Base64 characters (one trailing newline allowed) and returns the 32-byte key,
// or an error that never quotes the file's content.
std::variant<protocol::Bytes, OptionsError> readTransportKeyFile(const std::filesystem::path& file);

} // namespace tessaly::service
