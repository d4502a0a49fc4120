#pragma once

#include <chrono>
#include <string>

namespace tessaly::platform {

struct ProcessResult {
    // Everything the command wrote to standard output, unchanged.
    std::string output;
    // The exit code; -1 when the command could not be started, was killed or timed out.
    int exitCode = -1;
    // Empty when the command ran and exited with code 0. Otherwise why it did not: it could not be
    // started, it exited with another code (the first line of its standard error is added), it was
    // killed by a signal, or it did not finish in time.
    std::string error;

    bool succeeded() const { return error.empty(); }
};

// Runs `command` through the system shell (/bin/sh -c on Linux, cmd.exe /c on Windows) with
// standard input empty and no window, and waits for it. The command text goes to the shell as
// is: pass constant commands only, never text that came from outside the program.
// A command still running after `timeout` is killed together with the processes it started.
ProcessResult runShellCommand(const std::string& command,
                              std::chrono::milliseconds timeout = std::chrono::seconds(30));

} // namespace tessaly::platform
