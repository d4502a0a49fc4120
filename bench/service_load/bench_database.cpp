/*
 * Turns the database choice into the service's extra arguments and a line for the report. The
 * constructor settles the choice by filling the address, which stays empty for SQLite; the other
 * methods only read it and whether a cluster is held. A started cluster is owned by this object
 * and is destroyed with it.
 */
#include "bench_database.h"

#include <stdexcept>

#ifdef TESSALY_BENCH_THROWAWAY_POSTGRES
#include "throwaway_postgres.h"

#include <QCoreApplication>
#endif

namespace tessaly::bench {

#ifdef TESSALY_BENCH_THROWAWAY_POSTGRES
// Member order matters: the application keeps references to argc and argv, so they are built
// before it, and the cluster goes first on destruction, while the application still exists.
struct BenchDatabase::Cluster {
    // The cluster helper runs initdb and pg_ctl through QProcess, which wants an application object.
    int argc = 1;
    char name[20] = "bench_service_load";
    char* argv[2] = {name, nullptr};
    QCoreApplication app{argc, argv};
    fixture::ThrowawayPostgres postgres;
};
#else
struct BenchDatabase::Cluster {};
#endif

BenchDatabase::BenchDatabase(const std::string& choice) {
    if (choice == "sqlite")
        return;
    if (choice.starts_with("postgresql://") || choice.starts_with("postgres://")) {
        m_url = choice;
        return;
    }
    if (choice != "throwaway")
        throw std::runtime_error("--database must be sqlite, throwaway or a postgresql:// address");
#ifdef TESSALY_BENCH_THROWAWAY_POSTGRES
    m_cluster = std::make_unique<Cluster>();
    if (!m_cluster->postgres.error().isEmpty())
        throw std::runtime_error("throwaway PostgreSQL: " + m_cluster->postgres.error().toStdString());
    m_url = m_cluster->postgres.settings(m_cluster->postgres.createDatabase()).url;
#else
    throw std::runtime_error("this build has no throwaway PostgreSQL cluster (it comes with the tests)");
#endif
}

// Defined here, where Cluster is complete, because unique_ptr needs the full type to delete it.
BenchDatabase::~BenchDatabase() = default;

std::vector<std::string> BenchDatabase::serviceArguments() const {
    if (m_url.empty())
        return {};
    return {"--database", m_url};
}

std::string BenchDatabase::describe() const {
    if (m_url.empty())
        return "SQLite";
    return "PostgreSQL at " + m_url + (m_cluster ? " (throwaway cluster: fsync off)" : "");
}

} // namespace tessaly::bench
