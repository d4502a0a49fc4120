#pragma once

#include "service/storage/pg_db.h"

#include <memory>
#include <QString>
#include <QTemporaryDir>
#include <string>

namespace fixture {

// A PostgreSQL cluster of the test's own: made with initdb in a temporary folder, listening on
// a free loopback port, stopped and deleted with this object. Durability is off, since nothing
// in it has to outlive the test. Run as root (as CI is), the server runs as nobody, since
// PostgreSQL refuses to run as root. The server binaries come from $TESSALY_PG_BINDIR, else the
// newest /usr/lib/postgresql/*/bin, else PATH.
class ThrowawayPostgres {
public:
    ThrowawayPostgres();
    ~ThrowawayPostgres();
    ThrowawayPostgres(const ThrowawayPostgres&) = delete;
    ThrowawayPostgres& operator=(const ThrowawayPostgres&) = delete;

    // Empty when the cluster runs, else why it does not.
    const QString& error() const { return error_; }

    // A new, empty database; its name.
    std::string createDatabase();
    // Empties every table of the database but the schema version's.
    void emptyDatabase(const std::string& database);
    tessaly::service::pg::ConnectionSettings settings(const std::string& database) const;
    // Ends every server connection to `database` but the caller's own, as a restarted or failed
    // over database would.
    void dropConnections(const std::string& database);

private:
    bool run(const QString& program, const QStringList& arguments, QString* output = nullptr);

    QTemporaryDir dir_;
    QString binDir_;
    QString dataDir_;
    int port_ = 0;
    bool started_ = false;
    int databases_ = 0;
    QString error_;
};

} // namespace fixture
