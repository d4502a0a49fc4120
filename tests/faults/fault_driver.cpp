/*
 * Takes the subcommand off the command line and hands the remaining arguments to its runner, whose
 * result becomes the exit code.
 */
#include "fault_driver.h"

#include <cstdio>
#include <QCoreApplication>

namespace tessaly::faults {

void say(const QString& line) {
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

} // namespace tessaly::faults

int main(int argc, char** argv) {
    // The runners spin event loops and use sockets, which need the application object first.
    QCoreApplication app(argc, argv);
    QStringList arguments = QCoreApplication::arguments().mid(1);
    if (arguments.isEmpty()) {
        std::fprintf(stderr, "usage: fault_driver store-rewrite|store-check|store-seed|store-limits|"
                             "service-setup|service-stream|service-verify|live-cut|instances-stream ARGS...\n");
        return 2;
    }
    const QString command = arguments.takeFirst();
    if (command.startsWith(QLatin1String("store-"))) {
        return tessaly::faults::runStore(command, arguments);
    }
    if (command == QLatin1String("instances-stream")) {
        return tessaly::faults::runInstances(arguments);
    }
    // A misspelt subcommand lands here as well, and runService answers 2 for it.
    return tessaly::faults::runService(command, arguments);
}
