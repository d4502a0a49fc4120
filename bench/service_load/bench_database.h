#pragma once

#include <memory>
#include <string>
#include <vector>

// Where the service under test keeps its data: SQLite in its data folder, a PostgreSQL database
// given by its address, or a PostgreSQL cluster of the run's own (the tests' throwaway cluster).
namespace tessaly::bench {

class BenchDatabase {
public:
    // `choice`: "sqlite", a postgresql:// address of an empty database (a password comes from
    // PGPASSWORD, which the service inherits), or "throwaway". Throws std::runtime_error when
    // the throwaway cluster does not start or this build has none.
    explicit BenchDatabase(const std::string& choice);
    ~BenchDatabase();
    BenchDatabase(const BenchDatabase&) = delete;
    BenchDatabase& operator=(const BenchDatabase&) = delete;

    // What the service is started with besides its usual options.
    std::vector<std::string> serviceArguments() const;
    // For the report: "SQLite" or "PostgreSQL at <address>".
    std::string describe() const;

private:
    struct Cluster;
    std::unique_ptr<Cluster> m_cluster;
    std::string m_url; // empty: SQLite
};

} // namespace tessaly::bench
