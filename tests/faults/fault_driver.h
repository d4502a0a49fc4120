#pragma once

#include <QStringList>

// The programs that the fault campaigns in this folder kill, starve and cut: each subcommand
// runs the real core code (the store, the REST client, the live channel and the vault's event
// handler) and prints what it did, one line per step, for the campaign script to check.
namespace tessaly::faults {

// Exit codes: 0 done as expected, 1 a check failed, 2 bad usage.
int runStore(const QString& command, const QStringList& arguments);
int runService(const QString& command, const QStringList& arguments);
// instances-stream: see instances_driver.cpp.
int runInstances(const QStringList& arguments);

// Prints one line to standard output and pushes it out at once: the campaign may kill this
// process right after.
void say(const QString& line);

} // namespace tessaly::faults
