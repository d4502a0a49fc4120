/*
 * Turns the command line into a ServiceOptions and reads the key and password files it names.
 * parseOptions first walks the arguments, passing each value to a setter from a table, and only
 * then checks how the options fit together, so the order of different options does not matter.
 * Parsing opens none of the named files: dataKeyLocation and the two file readers are separate
 * calls. Problems come back as an OptionsError in the returned variant.
 */
#include "service/transport/service_options.h"

#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <charconv>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

namespace tessaly::service {

namespace {

// A whole number from `min` to `max`, written in decimal digits only.
std::optional<std::size_t> wholeNumber(std::string_view text, std::size_t min, std::size_t max) {
    // from_chars takes no leading space or sign here and reports a value too large for size_t
    // through ec. Comparing end refuses trailing characters: "600s" yields 600 but stops at the
    // "s".
    std::size_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value < min || value > max)
        return std::nullopt;
    return value;
}

// Option name → where its value goes; an empty answer takes it, a text says what is wrong.
using Setter = std::string (*)(ServiceOptions&, std::string_view);

// Field and range are template arguments, so each instantiation is a plain function that fits
// Setter. Both bounds are allowed: with 1 and 600, "600" is stored, while "601" leaves the field
// as it was.
template <std::size_t ServiceOptions::*Field, std::size_t Min, std::size_t Max>
std::string setNumber(ServiceOptions& options, std::string_view value) {
    const auto number = wholeNumber(value, Min, Max);
    if (!number)
        return "must be a whole number from " + std::to_string(Min) + " to " + std::to_string(Max);
    options.*Field = *number;
    return {};
}

template <std::filesystem::path ServiceOptions::*Field>
std::string setPath(ServiceOptions& options, std::string_view value) {
    options.*Field = std::filesystem::path(value);
    return {};
}

// Options that take a value; parseOptions handles those without one itself. The table is built on
// the first call and its keys are views of string literals, so they stay valid when parseOptions
// keeps them.
const std::map<std::string_view, Setter>& valueOptions() {
    static const std::map<std::string_view, Setter> options{
        {"--listen",
         [](ServiceOptions& o, std::string_view v) {
             // Holds the whole HOST:PORT for now; parseOptions splits it after reading the
             // arguments and then overwrites host with the host part alone.
             o.host = std::string(v);
             return std::string();
         }},
        {"--data", &setPath<&ServiceOptions::dataDir>},
        {"--transport-key-file", &setPath<&ServiceOptions::transportKeyFile>},
        {"--tls-cert", &setPath<&ServiceOptions::tlsCertFile>},
        {"--tls-key", &setPath<&ServiceOptions::tlsKeyFile>},
        {"--data-key-file", &setPath<&ServiceOptions::dataKeyFile>},
        {"--max-connections", &setNumber<&ServiceOptions::maxConnections, 1, 1'000'000>},
        {"--max-connections-per-address",
         &setNumber<&ServiceOptions::maxConnectionsPerAddress, 0, 1'000'000>},
        {"--header-timeout", &setNumber<&ServiceOptions::headerTimeoutSeconds, 1, 600>},
        {"--updates", &setPath<&ServiceOptions::updatesDir>},
        {"--database",
         [](ServiceOptions& o, std::string_view v) {
             o.databaseUrl = std::string(v);
             return std::string();
         }},
        {"--database-file", &setPath<&ServiceOptions::databasePasswordFile>},
    };
    return options;
}

// A password in the address would show in the process list for every user of the machine.
bool holdsPassword(std::string_view url) {
    const auto scheme = url.find("://");
    const auto authority = url.substr(scheme + 3);
    const auto at = authority.find('@');
    const auto pathStart = authority.find_first_of("/?");
    if (at != std::string_view::npos && (pathStart == std::string_view::npos || at < pathStart) &&
        authority.substr(0, at).find(':') != std::string_view::npos)
        return true;
    const auto query = url.find('?');
    if (query == std::string_view::npos)
        return false;
    // Lower-cased so that "Password=" is found too. A parameter whose name merely ends in
    // "password" also matches. The cast to unsigned char is needed because tolower is undefined
    // for negative characters.
    std::string rest(url.substr(query));
    for (auto& c : rest)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return rest.find("password=") != std::string::npos;
}

OptionsError error(std::string message) {
    return OptionsError{std::move(message) + "\nTry --help for the options."};
}

} // namespace

std::optional<ListenAddress> parseListenAddress(std::string_view text) {
    std::string_view host;
    std::string_view port;
    // For "[::1]:8443" the bracket closes at 4, so host is the 3 characters from 1, "::1", and
    // port starts at 6, "8443". The size check precedes the index, so "[::1]" alone is refused
    // without reading past the end.
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos)
            return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        // An unbracketed IPv6 address would be ambiguous.
        if (host.find(':') != std::string_view::npos)
            return std::nullopt;
    }
    // Five characters are enough for 65535, but 70000 also has five, so the range is checked again
    // after the conversion. Leading zeros count towards the five, and port 0 passes.
    if (host.empty() || port.empty() || port.size() > 5)
        return std::nullopt;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc{} || end != port.data() + port.size() || value > 65535)
        return std::nullopt;
    return ListenAddress{std::string(host), static_cast<std::uint16_t>(value)};
}

bool isLoopbackHost(std::string_view host) {
    if (host == "localhost")
        return true;
    boost::system::error_code ec;
    // With an error code this overload does not throw for a host name or other text that is no
    // address; such a host then counts as not loopback.
    const auto address = boost::asio::ip::make_address(std::string(host), ec);
    if (ec)
        return false;
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
    return address.is_loopback();
}

DataKeyLocation dataKeyLocation(const ServiceOptions& options,
                                const std::filesystem::path& credentialsDirectory) {
    if (!options.dataKeyFile.empty())
        return DataKeyLocation{options.dataKeyFile, false};
    if (!credentialsDirectory.empty()) {
        // An error while looking, such as a folder that may not be searched, makes exists return
        // false instead of throwing, so the data folder is used.
        std::error_code ec;
        const auto credential = credentialsDirectory / "data.key";
        if (std::filesystem::exists(credential, ec))
            return DataKeyLocation{credential, true};
    }
    // parseOptions returns no options with both dataKeyFile and dataDir empty, so for its result
    // this path has a folder in front of the file name.
    return DataKeyLocation{options.dataDir / "data.key", false};
}

std::variant<protocol::Bytes, OptionsError> readTransportKeyFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return OptionsError{"cannot read the transport key file " + file.string()};
    std::string text;
    // Anything much longer than a key is not a key file; don't read it all.
    text.resize(256);
    // A file shorter than the buffer makes read set the fail bit, so gcount, not the stream state,
    // says how much arrived. A longer file fills the buffer and fails the length check below.
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.ends_with("\r\n"))
        text.resize(text.size() - 2);
    else if (text.ends_with('\n'))
        text.resize(text.size() - 1);
    const std::string problem =
        "the transport key file " + file.string() +
        " must hold a 32-byte key as 44 Base64 characters (a trailing newline is allowed)";
    // Only one line ending has been taken off: 44 characters with CR LF are 46 bytes in the file
    // and pass, but a second newline leaves 45 and is refused.
    if (text.size() != 44)
        return OptionsError{problem};
    try {
        return protocol::decodeTransportKey(text);
    } catch (const protocol::EnvelopeError&) {
        return OptionsError{problem};
    }
}

std::variant<std::string, OptionsError> readDatabasePasswordFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string password;
    // getline fails on a file with no characters at all, which is therefore reported as
    // unreadable; a file whose first line is blank gets past here and is reported as holding no
    // password.
    if (!in || !std::getline(in, password))
        return OptionsError{"cannot read the database password file " + file.string()};
    // getline drops only the newline, so a CR LF line ending would leave the CR in the password.
    // Spaces are kept as part of it.
    if (password.ends_with('\r'))
        password.pop_back();
    if (password.empty())
        return OptionsError{"the database password file " + file.string() + " holds no password"};
    return password;
}

// Returns at the first problem, dropping the options gathered so far. The checks after the loop
// rely on an empty field meaning that its option was not given.
ParsedOptions parseOptions(const std::vector<std::string_view>& arguments) {
    ServiceOptions options;
    std::map<std::string_view, bool> seen;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string_view argument = arguments[i];
        // Help needs none of the required options, but a bad argument before it is reported
        // instead. In "--listen --help" it is not seen here, being taken as the value of --listen.
        if (argument == "--help" || argument == "-h")
            return HelpRequested{};
        if (argument == "--check-config") {
            options.checkConfig = true;
            continue;
        }
        std::string_view name = argument;
        std::optional<std::string_view> value;
        if (const auto eq = argument.find('='); argument.starts_with("--") && eq != std::string_view::npos) {
            name = argument.substr(0, eq);
            value = argument.substr(eq + 1);
        }
        const auto option = valueOptions().find(name);
        if (option == valueOptions().end())
            return error("unknown argument: " + std::string(argument));
        // Indexing adds the name as false on first sight. Both spellings share the table's key, so
        // "--data X" followed by "--data=Y" is refused.
        if (seen[option->first])
            return error(std::string(name) + " is given twice");
        seen[option->first] = true;
        if (!value) {
            if (i + 1 >= arguments.size())
                return error(std::string(name) + " needs a value");
            value = arguments[++i];
        }
        // Refuses "--data=" and an empty separate argument alike; once stored, either would look
        // like an option not given.
        if (value->empty())
            return error(std::string(name) + " needs a value");
        if (const std::string problem = option->second(options, *value); !problem.empty())
            return error(std::string(name) + " " + problem + ", not " + std::string(*value));
    }

    if (options.host.empty())
        return error("--listen HOST:PORT is required");
    const auto listen = parseListenAddress(options.host);
    if (!listen)
        return error("--listen must be HOST:PORT (an IPv6 address in brackets, e.g. [::1]:8443), not " +
                     options.host);
    // Must come before the loopback check below, which needs the bare host: "[::1]:8443" is not an
    // address, "::1" is.
    options.host = listen->host;
    options.port = listen->port;
    if (!options.databaseUrl.empty()) {
        if (!options.databaseUrl.starts_with("postgresql://") &&
            !options.databaseUrl.starts_with("postgres://"))
            return error("--database must be a postgresql:// address, not " + options.databaseUrl);
        if (holdsPassword(options.databaseUrl))
            return error("--database must not hold the password, which every user of the machine could read "
                         "in the process list; put it in a file named by --database-file, or in PGPASSWORD");
        if (options.dataKeyFile.empty() && options.dataDir.empty())
            return error("--database needs --data-key-file FILE: the data key shared by every instance");
    } else {
        if (!options.databasePasswordFile.empty())
            return error("--database-file goes with --database");
        if (options.dataDir.empty())
            return error("--data DIR is required");
    }
    if (options.transportKeyFile.empty())
        return error("--transport-key-file FILE is required");
    // tls() looks at the certificate alone, so this check is what makes its answer hold for the
    // key as well.
    if (options.tlsCertFile.empty() != options.tlsKeyFile.empty())
        return error("--tls-cert and --tls-key go together: give both or neither");
    if (!options.tls() && !isLoopbackHost(options.host))
        return error("refusing to serve plain HTTP on " + options.host +
                     ": without --tls-cert and --tls-key only a loopback address (127.0.0.1, ::1, localhost) "
                     "may be used, since tokens and vault data would travel unprotected");
    return options;
}

// The defaults in brackets, such as [10000], [256] and [10], are written out by hand and repeat
// the initialisers in ServiceOptions, so a change there needs one here too.
std::string usageText(std::string_view programName) {
    std::ostringstream out;
    out << "Usage: " << programName
        << " --listen HOST:PORT --data DIR --transport-key-file FILE [--tls-cert FILE --tls-key FILE]\n"
           "       [--data-key-file FILE] [--max-connections N] [--max-connections-per-address N]\n"
           "       [--header-timeout SECONDS] [--updates DIR]\n"
           "       "
        << programName
        << " --listen HOST:PORT --database URL [--database-file FILE]\n"
           "       --data-key-file FILE --transport-key-file FILE [...]\n"
           "\n"
           "Serves the Tessaly REST interface and the live vault channel (WebSocket) on one port.\n"
           "\n"
           "Options:\n"
           "  --listen HOST:PORT         Address and port to listen on. IPv6 addresses go in brackets\n"
           "                             ([::1]:8443). Port 0 picks a free port. Without TLS only a\n"
           "                             loopback address is accepted (127.0.0.0/8, ::1, localhost).\n"
           "  --data DIR                 Folder for the database and the at-rest data key. Created\n"
           "                             (mode 0700) on first start. Keep it private and back it up.\n"
           "  --transport-key-file FILE  File holding the transport key shared with the clients: 44\n"
           "                             Base64 characters (32 bytes), optionally followed by a newline.\n"
           "                             Generate one with: openssl rand -base64 32 > FILE\n"
           "  --tls-cert FILE            PEM certificate chain for HTTPS/WSS (server certificate first).\n"
           "  --tls-key FILE             PEM private key matching --tls-cert. TLS 1.3, or TLS 1.2 with\n"
           "                             ECDHE key exchange and AES-GCM or ChaCha20-Poly1305 only.\n"
           "  --database URL             Keep everything in PostgreSQL instead of SQLite:\n"
           "                             postgresql://USER@HOST[:PORT]/DATABASE[?sslmode=...]. Several\n"
           "                             instances may share one database. The address must not hold\n"
           "                             the password. Without it, SQLite in the --data folder.\n"
           "  --database-file FILE       File whose first line is the database password. Without it,\n"
           "                             libpq's PGPASSWORD or ~/.pgpass are used.\n"
           "  --data-key-file FILE       The at-rest data key (32 bytes, mode 0600), created there on\n"
           "                             first start. Default: data.key in the systemd credentials\n"
           "                             folder when systemd passes one, else in the data folder. Kept\n"
           "                             apart, a copy of the data folder reveals no entry.\n"
           "  --max-connections N        Connections held at once [10000]; further ones are reset. Kept\n"
           "                             below the open-file limit, which is raised to its hard limit.\n"
           "  --max-connections-per-address N\n"
           "                             Connections held at once per client address, an IPv6 client\n"
           "                             counted per /64 [256]; 0: no such limit (behind a proxy that\n"
           "                             connects for everyone).\n"
           "  --header-timeout SECONDS   A new connection must finish its TLS handshake and send its\n"
           "                             first request header within this [10].\n"
           "  --updates DIR              Serve DIR read-only at /apps/tessaly/ for the app's self-updater\n"
           "                             (app-archive.json, hash lists, version files). Nothing is\n"
           "                             listed; hidden names and links leading out of DIR are not served.\n"
           "  --check-config             Check the options, the data folder or database (reachable, schema\n"
           "                             not newer than this service, the data key its own), the TLS\n"
           "                             files and the transport key, then exit: 0 with one line saying\n"
           "                             it is OK, else 2 with one line naming the first problem.\n"
           "                             Nothing is created or changed.\n"
           "  -h, --help                 Show this text and exit.\n"
           "\n"
           "Once ready it prints \"listening on HOST:PORT\" with the actual port. Each request writes one\n"
           "access-log line to standard output: time, method, path, status and duration; never bodies,\n"
           "header values or tokens. SIGINT or SIGTERM stop it cleanly. GET /healthz answers 200 while\n"
           "the database answers and 503 otherwise, for load balancers; it tells nothing else.\n"
           "\n"
           "Exit status: 0 after a clean stop, 2 for a bad command line or unusable key, certificate or\n"
           "data folder, 1 when the service cannot start or fails while running.\n";
    return out.str();
}

} // namespace tessaly::service
