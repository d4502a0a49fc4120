#include "service/domain/messages.h"
#include "service/domain/records_json.h"
#include "service/domain/vault_service.h"
#include "service/storage/pg_repository.h"
#include "service/storage/sqlite_repository.h"
#include "service/transport/live_hub.h"
#include "service/transport/server.h"
#include "service/transport/service_options.h"

#include <algorithm>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <system_error>
#include <vector>

namespace {

using namespace tessaly::service;

constexpr int exitUsage = 2;
constexpr int exitFailure = 1;

std::mutex outputMutex;

void writeLine(std::ostream& out, const std::string& line) {
    const std::lock_guard lock(outputMutex);
    out << line << '\n' << std::flush;
}

std::string utcTimestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
    return text;
}

// The user's text for a refusal the transport makes itself.
Text refusalText(TransportFailure failure) {
    switch (failure) {
    case TransportFailure::MethodNotAllowed:
        return Text::MethodNotAllowed;
    case TransportFailure::BodyTooLarge:
        return Text::PayloadTooLarge;
    case TransportFailure::NoChannel:
        return Text::NotFound;
    case TransportFailure::TooManyChannels:
        return Text::TooManyRequests;
    case TransportFailure::Replayed:
        return Text::Replayed;
    case TransportFailure::Internal:
    case TransportFailure::Stopping:
        return Text::InternalError;
    default:
        return Text::BadRequest;
    }
}

// The data folder is private to the service's user; created so on first start.
bool prepareDataDir(const std::filesystem::path& dir) {
    std::error_code ec;
    if (std::filesystem::exists(dir, ec)) {
        if (!std::filesystem::is_directory(dir, ec)) {
            std::cerr << "tessaly-service: --data " << dir.string() << " is not a folder\n";
            return false;
        }
        const auto perms = std::filesystem::status(dir, ec).permissions();
        if (!ec && (perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all)) !=
                       std::filesystem::perms::none)
            std::cerr << "tessaly-service: warning: the data folder " << dir.string()
                      << " is open to other users; restrict it with chmod 700\n";
        return true;
    }
    std::filesystem::create_directories(dir, ec);
    if (!ec)
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, ec);
    if (ec) {
        std::cerr << "tessaly-service: cannot create the data folder " << dir.string() << ": " << ec.message()
                  << "\n";
        return false;
    }
    return true;
}

void warnIfOpenToOthers(const std::filesystem::path& file, const std::string& what) {
    std::error_code ec;
    // A systemd credential is the service's alone whatever its mode bits say (with an ACL they
    // show the ACL's mask).
    if (const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
        credentials != nullptr && std::filesystem::equivalent(file.parent_path(), credentials, ec))
        return;
    const auto perms = std::filesystem::status(file, ec).permissions();
    if (!ec && (perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all)) !=
                   std::filesystem::perms::none)
        std::cerr << "tessaly-service: warning: " << what << " " << file.string()
                  << " is readable by other users; restrict it with chmod 600\n";
}

// Descriptors the service needs besides its connections: the database and its reader
// connections, the lock and key files, the event loop's own.
constexpr std::size_t descriptorsBesideConnections = 64;

// Every connection is a descriptor: the soft limit is raised to the hard one, and the budget is
// kept below it, so that a flood meets the budget, which resets what it cannot take, and never
// the limit, where accepting stops for everyone.
std::size_t connectionsWithinDescriptorLimit(std::size_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return wanted;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > wanted + descriptorsBesideConnections)
        return wanted;
    const std::size_t fitting =
        limit.rlim_cur > 2 * descriptorsBesideConnections ? limit.rlim_cur - descriptorsBesideConnections : 1;
    std::cerr << "tessaly-service: warning: the open-file limit (" << limit.rlim_cur << ") leaves room for "
              << fitting << " connections, not " << wanted
              << "; raise it (ulimit -n, LimitNOFILE=) to hold more\n";
    return fitting;
}

// The data key kept apart from the data folder is worth little while a copy remains in it.
void warnAboutLeftoverDataKey(const std::filesystem::path& keyFile, const std::filesystem::path& dataDir) {
    std::error_code ec;
    const auto inFolder = dataDir / "data.key";
    if (std::filesystem::equivalent(keyFile, inFolder, ec) || !std::filesystem::exists(inFolder, ec))
        return;
    std::cerr
        << "tessaly-service: warning: " << inFolder.string()
        << " is still in the data folder although the data key is read from " << keyFile.string()
        << "; remove it once you have a backup of the key, or it travels with every copy of the folder\n";
}

// What the files named by the options hold, read and checked.
struct LoadedFiles {
    tessaly::protocol::Bytes transportKey;
    pg::ConnectionSettings database;
    DataKeyLocation dataKey;
};

// Reads the transport key and the database password, and checks the updates folder; prints the
// first problem and gives nullopt.
std::optional<LoadedFiles> loadFiles(const ServiceOptions& options) {
    LoadedFiles files;
    auto key = readTransportKeyFile(options.transportKeyFile);
    if (const auto* error = std::get_if<OptionsError>(&key)) {
        std::cerr << "tessaly-service: " << error->message << "\n";
        return std::nullopt;
    }
    files.transportKey = std::move(std::get<tessaly::protocol::Bytes>(key));
    warnIfOpenToOthers(options.transportKeyFile, "the transport key file");
    files.database.url = options.databaseUrl;
    if (!options.databasePasswordFile.empty()) {
        auto password = readDatabasePasswordFile(options.databasePasswordFile);
        if (const auto* error = std::get_if<OptionsError>(&password)) {
            std::cerr << "tessaly-service: " << error->message << "\n";
            return std::nullopt;
        }
        warnIfOpenToOthers(options.databasePasswordFile, "the database password file");
        files.database.password = std::move(std::get<std::string>(password));
    }
    if (std::error_code ec;
        !options.updatesDir.empty() && !std::filesystem::is_directory(options.updatesDir, ec)) {
        std::cerr << "tessaly-service: the updates folder " << options.updatesDir.string()
                  << " is not a folder\n";
        return std::nullopt;
    }
    const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
    files.dataKey = dataKeyLocation(options, credentials != nullptr ? std::filesystem::path(credentials)
                                                                    : std::filesystem::path());
    return files;
}

StoreOptions storeOptionsFor(const LoadedFiles& files) {
    StoreOptions storeOptions;
    storeOptions.entryText = entryText;
    storeOptions.dataKeyFile = files.dataKey.file;
    storeOptions.dataKeyFromServiceManager = files.dataKey.fromServiceManager;
    return storeOptions;
}

// --check-config: everything a start would look at, nothing created or changed.
int checkConfiguration(const ServiceOptions& options) {
    const auto files = loadFiles(options);
    if (!files)
        return exitUsage;
    if (options.tls()) {
        try {
            boost::asio::ssl::context tls(boost::asio::ssl::context::tls_server);
            configureTls(tls, options.tlsCertFile, options.tlsKeyFile);
        } catch (const std::exception& e) {
            std::cerr << "tessaly-service: " << e.what() << "\n";
            return exitUsage;
        }
    }
    std::string problem = options.databaseUrl.empty()
                              ? sqliteStoreProblem(options.dataDir, storeOptionsFor(*files))
                              : postgresStoreProblem(files->database, storeOptionsFor(*files));
    // libpq explains over several lines; a check says it in one.
    for (auto& c : problem)
        c = c == '\n' || c == '\t' ? ' ' : c;
    if (!problem.empty()) {
        std::cerr << "tessaly-service: " << problem << "\n";
        return exitUsage;
    }
    std::cout << "tessaly-service: configuration OK ("
              << (options.tls() ? "HTTPS and WSS" : "plain HTTP and WS") << " on " << options.host << ":"
              << options.port << ", "
              << (options.databaseUrl.empty() ? "SQLite in " + options.dataDir.string()
                                              : std::string("PostgreSQL"))
              << ")\n";
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // The data key, the transport key and the vaults being served are in this process's memory:
    // no core file of it (OpenSSL's key schedules hold copies of the keys too, so excluding the
    // key's own pages would not be enough), and no other process of its user may read it.
    const rlimit noCore{0, 0};
    if (setrlimit(RLIMIT_CORE, &noCore) != 0 || prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        std::cerr << "tessaly-service: core dumps could not be turned off\n";
    }
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    const ParsedOptions parsed = parseOptions(arguments);
    if (std::holds_alternative<HelpRequested>(parsed)) {
        std::cout << usageText("tessaly-service");
        return 0;
    }
    if (const auto* error = std::get_if<OptionsError>(&parsed)) {
        // A check says what is wrong in one line; a start adds where to read on.
        const bool checking = std::ranges::find(arguments, "--check-config") != arguments.end();
        const std::string& message = error->message;
        std::cerr << "tessaly-service: " << (checking ? message.substr(0, message.find('\n')) : message)
                  << "\n";
        return exitUsage;
    }
    const ServiceOptions& options = std::get<ServiceOptions>(parsed);
    if (options.checkConfig)
        return checkConfiguration(options);

    const auto files = loadFiles(options);
    if (!files)
        return exitUsage;
    if (options.databaseUrl.empty() && !prepareDataDir(options.dataDir))
        return exitUsage;
    if (options.databaseUrl.empty())
        warnAboutLeftoverDataKey(files->dataKey.file, options.dataDir);

    try {
        const auto repository = options.databaseUrl.empty()
                                    ? openSqliteRepository(options.dataDir, storeOptionsFor(*files))
                                    : openPostgresRepository(files->database, storeOptionsFor(*files));
        LiveHub hub(files->transportKey);
        VaultService service(*repository, hub, systemClock());
        // Changes made through other instances sharing the database reach this one's channels.
        const auto watch = repository->watchChanges(service);

        ServerConfig config;
        config.host = options.host;
        config.port = options.port;
        config.transportKey = files->transportKey;
        config.tlsCertFile = options.tlsCertFile;
        config.tlsKeyFile = options.tlsKeyFile;
        config.limits.maxConnections = connectionsWithinDescriptorLimit(options.maxConnections);
        config.limits.maxConnectionsPerAddress = options.maxConnectionsPerAddress;
        config.limits.headerTimeout = std::chrono::seconds(options.headerTimeoutSeconds);
        config.updatesDir = options.updatesDir;
        config.stopOnSignals = true;
        config.failureText = [](std::string_view locale, TransportFailure failure) {
            return localizedText(locale, refusalText(failure));
        };
        config.accessLog = [](const std::string& line) { writeLine(std::cout, utcTimestamp() + " " + line); };
        Server server(std::move(config), service, hub);

        boost::asio::ip::tcp::endpoint endpoint;
        try {
            endpoint = server.listen();
        } catch (const TlsSetupError& e) {
            std::cerr << "tessaly-service: " << e.what() << "\n";
            return exitUsage;
        } catch (const ServerError& e) {
            std::cerr << "tessaly-service: " << e.what() << "\n";
            return exitFailure;
        }
        std::string address = endpoint.address().to_string();
        if (endpoint.address().is_v6()) {
            address.insert(0, 1, '[');
            address.push_back(']');
        }
        writeLine(std::cout,
                  std::string(options.tls() ? "serving HTTPS and WSS" : "serving plain HTTP and WS") +
                      (options.databaseUrl.empty() ? " (transport key and data folder loaded)"
                                                   : " (transport key and database loaded)"));
        writeLine(std::cout, "listening on " + address + ":" + std::to_string(endpoint.port()));
        server.run();
        writeLine(std::cout, "stopped");
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "tessaly-service: " << e.what() << "\n";
        return exitFailure;
    }
}
