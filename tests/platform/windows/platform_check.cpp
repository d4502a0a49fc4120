// Links every Windows entry point of the platform layer. Run on Windows, it also checks them.
#include "../bcrypt_known_answers.h"
#include "platform/bcrypt.h"
#include "platform/clipboard_hints.h"
#include "platform/durable_file.h"
#include "platform/file_lock.h"
#include "platform/machine_id.h"
#include "platform/process_control.h"
#include "platform/process_hardening.h"
#include "platform/process_runner.h"
#include "platform/secret_protection.h"
#include "platform/windows/machine_id_windows.h"
#include "platform/windows/windows_text.h"

#include <cstdio>
#include <string>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

namespace {

// Read only at the end of main, so a failed check is counted without stopping the checks after it.
int failures = 0;

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "FAIL: %s\n", what);
        ++failures;
    }
}

} // namespace

int main() {
    using namespace tessaly::platform;

    // The sample has a heading line, padding blanks and doubled carriage returns; the result must
    // be the bare ABC-1.
    check(identifierFromCommandOutput("UUID  \r\r\nABC-1  \r\r\n\r\r\n") == "ABC-1", "wmic output parses");
    check(identifierFromWmiValue(u" ABC-1 ") == std::optional<std::string>("ABC-1"), "WMI value parses");

    std::string hardeningError;
    check(disableCoreDumps(&hardeningError), "crash dumps are turned off");

    const auto hints = secretClipboardHints();
    check(hints.size() == 3, "three clipboard formats mark a secret");
    for (const ClipboardHint& hint : hints) {
        // The count constructor is needed here: a "\0\0\0\0" literal would end at its first NUL
        // and compare as an empty string.
        check(hint.data == std::string(4, '\0'), "each clipboard format holds a zero DWORD");
    }

    const ProcessResult echo = runShellCommand("echo hello");
    check(echo.succeeded() && echo.output == "hello\r\n", "echo runs through cmd.exe");
    const ProcessResult failing = runShellCommand("exit 3");
    check(!failing.succeeded() && failing.exitCode == 3, "exit code 3 is an error");

    if (auto child = startProgram("C:\\Windows\\System32\\cmd.exe", {"/c", "exit 0"}, "C:\\")) {
        check(waitForProcessExit(child->pid, std::chrono::seconds(10)), "a started program is seen to end");
        releaseProgram(*child);
    } else {
        check(false, "cmd.exe starts as a program");
    }

    const MachineIdentifier machine = readMachineIdentifier();
    check(!machine.identifier.empty(), "machine identifier is never empty");
    // Works as an exclusive or. "unknown" with an error gives true != false and a real identifier
    // without one gives false != true, so both pass; "unknown" without an error, or a real
    // identifier with one, makes the sides equal and fails.
    check((machine.identifier == "unknown") != machine.error.empty(), "unknown comes with an error");
    std::printf("machine identifier: %s %s\n", machine.identifier.c_str(), machine.error.c_str());

    // The COM route must give what wmic prints, or every existing device hash would change.
    const WmiProductUuid wmi = readProductUuidThroughWmi();
    check(wmi.error.empty() && !wmi.identifier.empty(), "WMI answers over COM");
    // Demands equality only if COM answered. If it did not, the check above has already counted
    // that failure and this one passes.
    check(!wmi.error.empty() || machine.identifier == wmi.identifier, "identifier comes from COM first");
    const ProcessResult wmic = runShellCommand("wmic csproduct get uuid");
    // A machine without wmic is no failure: the comparison is skipped and a note is printed
    // instead.
    if (wmic.succeeded()) {
        check(identifierFromCommandOutput(consoleOutputAsUtf8(wmic.output)) == wmi.identifier,
              "COM and wmic give the same identifier");
    } else {
        std::printf("wmic not available (%s); COM and wmic not compared\n", wmic.error.c_str());
    }

    auto protector = createSecretProtector();
    const auto sealed = protector->protect("token value");
    // Testing sealed first turns a failed protect into a counted failure instead of a dereference
    // of an empty optional.
    check(sealed && isProtectedValue(*sealed), "DPAPI protects");
    check(sealed && protector->unprotect(*sealed) == std::optional<std::string>("token value"),
          "DPAPI round trip");
    // The text carries the protected prefix, so it cannot be refused merely for lacking it.
    check(!protector->unprotect(std::string(protectedPrefix) + "dpapi:AAAA"), "garbage does not open");

    const int fd = _open("platform_check.lock", _O_CREAT | _O_RDWR, _S_IREAD | _S_IWRITE);
    check(fd >= 0 && lockFileDescriptor(fd), "file lock");
    if (fd >= 0) {
        unlockFileDescriptor(fd);
        _close(fd);
    }
    check(!lockFileDescriptor(-1), "bad descriptor does not lock");

    // A store rewrite: written, flushed to the disk, then moved over the old file write-through.
    const int written = _open("platform_check.tmp", _O_CREAT | _O_TRUNC | _O_RDWR | _O_BINARY, _S_IREAD | _S_IWRITE);
    // _write returns the number of bytes written, so a short write fails here as well as an error.
    check(written >= 0 && _write(written, "new", 3) == 3, "temporary file written");
    std::string error;
    check(written >= 0 && syncFileToDisk(written, &error), "FlushFileBuffers on a written file");
    // Must be closed before the move below: Windows refuses to rename a file that _open still
    // holds, as that handle does not share delete access.
    if (written >= 0) {
        _close(written);
    }
    check(!syncFileToDisk(-1, &error) && !error.empty(), "no descriptor does not flush");
    // The old text is longer than the new on purpose. Writing "new" over the start of "old text"
    // would leave the 8 bytes "new text", while a true replacement reads back as exactly 3 bytes.
    const int old = _open("platform_check.store", _O_CREAT | _O_TRUNC | _O_RDWR | _O_BINARY, _S_IREAD | _S_IWRITE);
    check(old >= 0 && _write(old, "old text", 8) == 8, "old file written");
    if (old >= 0) {
        _close(old);
    }
    check(replaceFileDurably("platform_check.tmp", "platform_check.store", &error), "write-through move replaces");
    const int moved = _open("platform_check.store", _O_RDONLY | _O_BINARY);
    char text[8] = {};
    check(moved >= 0 && _read(moved, text, sizeof text) == 3 && std::string(text, 3) == "new", "moved text in place");
    if (moved >= 0) {
        _close(moved);
    }
    // Depends on the move above having used up platform_check.tmp, so the same call now has no
    // source.
    check(!replaceFileDurably("platform_check.tmp", "platform_check.store", &error), "a missing source fails");

    // Windows verifies bcrypt with our own implementation only.
    for (const auto& answer : tessaly::test::bcryptKnownAnswers) {
        // Both checks print the same name, so a FAIL line alone does not tell a refused right
        // password from an accepted wrong one.
        check(verifyBcrypt(answer.password, answer.hash) == BcryptVerdict::Match, answer.name);
        check(verifyBcrypt("wrong", answer.hash) == BcryptVerdict::Mismatch, answer.name);
    }
    // An unsupported hash must be told apart from a wrong password, so Mismatch would fail here
    // too.
    check(verifyBcrypt("x", "$2$04$abcdefghijklmnopqrstuu") == BcryptVerdict::Unusable, "old $2$ is unusable");

    std::printf("%s\n", failures == 0 ? "all checks passed" : "some checks failed");
    return failures == 0 ? 0 : 1;
}
