/*
 * Starts a real PostgreSQL server for the tests and takes it down again. The constructor finds the
 * server programs, makes a cluster and starts it; a failure on the way is kept as text instead of
 * being thrown, so a test has to look at error() before using the object. Each server program is
 * launched through run(), which also steps down from root. The methods that work on databases open
 * a connection of their own for the one call, at the address settings() builds from the port of
 * the start that worked.
 */
#include "throwaway_postgres.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QVersionNumber>
#include <unistd.h>

namespace fixture {

namespace {

// nobody and nogroup on Debian.
constexpr uid_t unprivilegedId = 65534;

// A folder named in the environment wins and is returned as it is, without looking for initdb in
// it. An empty result means that no place had the programs.
QString findBinDir() {
    const QByteArray fromEnvironment = qgetenv("TESSALY_PG_BINDIR");
    if (!fromEnvironment.isEmpty()) {
        return QString::fromLocal8Bit(fromEnvironment);
    }
    QDir versions(QStringLiteral("/usr/lib/postgresql"));
    QString best;
    QVersionNumber bestVersion;
    for (const QString& name : versions.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QVersionNumber version = QVersionNumber::fromString(name);
        // Versions are compared as numbers, so 16 beats 9.6, which a comparison of the names as
        // text would get wrong. A folder whose name does not start with a number gives a null
        // version, which is not greater than the initial null one and so is passed over.
        if (QFileInfo::exists(versions.filePath(name + QStringLiteral("/bin/initdb"))) &&
            version > bestVersion) {
            bestVersion = version;
            best = versions.filePath(name + QStringLiteral("/bin"));
        }
    }
    if (!best.isEmpty()) {
        return best;
    }
    const QString initdb = QStandardPaths::findExecutable(QStringLiteral("initdb"));
    return initdb.isEmpty() ? QString() : QFileInfo(initdb).absolutePath();
}

// Listening on port 0 makes the system choose an unused port. The socket closes when `server` goes
// out of scope, which frees the port for PostgreSQL. Returns 0 when listening fails.
int freePort() {
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0)) {
        return 0;
    }
    return server.serverPort();
}

} // namespace

// The steps depend on each other in this order, and each early return leaves started_ false, so
// the destructor then has no server to stop.
ThrowawayPostgres::ThrowawayPostgres() {
    binDir_ = findBinDir();
    if (binDir_.isEmpty()) {
        error_ = QStringLiteral("PostgreSQL's server programs (initdb, pg_ctl) were not found; "
                                "scripts/install-deps installs them");
        return;
    }
    if (!dir_.isValid()) {
        error_ = QStringLiteral("cannot make a temporary folder");
        return;
    }
    // The temporary folder belongs to root and is closed to others, so the server programs, which
    // run() starts as unprivilegedId, could not create the cluster in it without this.
    if (::geteuid() == 0 &&
        ::chown(dir_.path().toLocal8Bit().constData(), unprivilegedId, unprivilegedId) != 0) {
        error_ = QStringLiteral("cannot hand the temporary folder to nobody");
        return;
    }
    dataDir_ = dir_.filePath(QStringLiteral("cluster"));
    QString output;
    // The superuser made here is the one settings() logs in as, and trust authentication is why
    // its URL needs no password.
    if (!run(QStringLiteral("initdb"),
             {QStringLiteral("-D"), dataDir_, QStringLiteral("-U"), QStringLiteral("tessaly"),
              QStringLiteral("--auth=trust"), QStringLiteral("--no-sync"), QStringLiteral("-E"),
              QStringLiteral("UTF8"), QStringLiteral("--locale=C.UTF-8")},
             &output)) {
        error_ = QStringLiteral("initdb failed: ") + output;
        return;
    }
    // The port is free when asked and taken a moment later: another process may win it in
    // between, so a failed start tries another.
    for (int attempt = 0; attempt < 3 && !started_; ++attempt) {
        // A new port for each attempt; port_ keeps the last one tried, which is the running
        // server's when started_ is true.
        port_ = freePort();
        // The socket folder is moved into the temporary folder because the server's user can write
        // there, which is not certain of the built-in default.
        const QString options =
            QStringLiteral("-p %1 -c listen_addresses=127.0.0.1 -c unix_socket_directories=%2 -c fsync=off "
                           "-c synchronous_commit=off -c full_page_writes=off -c max_connections=200")
                .arg(port_)
                .arg(dir_.path());
        // With -w, pg_ctl returns only once the server is ready or has failed, so a true started_
        // means that connections can be made. The server's log goes to a file of its own, so
        // `output` holds what pg_ctl says.
        started_ = run(QStringLiteral("pg_ctl"),
                       {QStringLiteral("-D"), dataDir_, QStringLiteral("-w"), QStringLiteral("-l"),
                        dir_.filePath(QStringLiteral("server.log")), QStringLiteral("-o"), options,
                        QStringLiteral("start")},
                       &output);
    }
    if (!started_) {
        error_ = QStringLiteral("the server did not start: ") + output;
    }
}

// Runs before the members are destroyed, so the server has stopped by the time dir_ deletes the
// files beneath it. The immediate mode skips the closing checkpoint, which would only save data
// about to be deleted.
ThrowawayPostgres::~ThrowawayPostgres() {
    if (started_) {
        run(QStringLiteral("pg_ctl"),
            {QStringLiteral("-D"), dataDir_, QStringLiteral("-m"), QStringLiteral("immediate"),
             QStringLiteral("-w"), QStringLiteral("stop")});
    }
}

// Runs one program from binDir_ to its end and tells whether it succeeded. As root it goes through
// setpriv, which changes the user and group and then becomes the program, so the exit code seen
// here is the program's own. `output`, when given, is overwritten with stdout and stderr together.
bool ThrowawayPostgres::run(const QString& program, const QStringList& arguments, QString* output) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    const QString path = binDir_ + QLatin1Char('/') + program;
    if (::geteuid() == 0) {
        // PostgreSQL refuses to run as root.
        QStringList wrapped{QStringLiteral("--reuid=%1").arg(unprivilegedId),
                            QStringLiteral("--regid=%1").arg(unprivilegedId),
                            QStringLiteral("--clear-groups"), QStringLiteral("--"), path};
        wrapped += arguments;
        process.start(QStringLiteral("setpriv"), wrapped);
    } else {
        process.start(path, arguments);
    }
    // False when the program could not be started as well as when it takes longer than 60 seconds;
    // in the second case the destructor of `process` kills it.
    const bool finished = process.waitForFinished(60000);
    if (output != nullptr) {
        *output = QString::fromLocal8Bit(process.readAll());
        if (!finished || process.exitStatus() != QProcess::NormalExit) {
            *output += process.errorString();
        }
    }
    // The exit code means something only after a normal exit, so a crash is ruled out first.
    return finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

tessaly::service::pg::ConnectionSettings ThrowawayPostgres::settings(const std::string& database) const {
    return {"postgresql://tessaly@127.0.0.1:" + std::to_string(port_) + "/" + database, {}};
}

// Names count up from test1 within this object. The statement is sent through the postgres
// database, which initdb makes, as the new one is not there to connect to yet. CREATE DATABASE
// takes no parameter for the name, hence the joined text.
std::string ThrowawayPostgres::createDatabase() {
    const std::string name = "test" + std::to_string(++databases_);
    tessaly::service::pg::Connection admin(settings("postgres"));
    admin.exec(("CREATE DATABASE " + name).c_str());
    return name;
}

// CASCADE lets the tables be truncated in whatever order the loop meets them, although foreign
// keys may link them.
void ThrowawayPostgres::emptyDatabase(const std::string& database) {
    tessaly::service::pg::Connection admin(settings(database));
    // Emptying the tables is much quicker than dropping them and making them again; the schema
    // version stays, so the next opening finds nothing to migrate.
    admin.script("DO $$ DECLARE t TEXT; BEGIN "
                 "FOR t IN SELECT tablename FROM pg_tables WHERE schemaname = 'public' "
                 "AND tablename <> 'schema_migrations' LOOP "
                 "EXECUTE 'TRUNCATE ' || quote_ident(t) || ' CASCADE'; END LOOP; END $$");
}

// Connects through the postgres database, so the admin connection is not among those ended.
// Leaving out its own pid matters when `database` is postgres itself.
void ThrowawayPostgres::dropConnections(const std::string& database) {
    tessaly::service::pg::Connection admin(settings("postgres"));
    // With a timeout, termination waits until each server process has exited, and so has closed
    // its end of the connection.
    admin.exec("SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity WHERE datname = $1 AND pid <> "
               "pg_backend_pid()",
               tessaly::service::pg::Params().text(database));
}

} // namespace fixture
