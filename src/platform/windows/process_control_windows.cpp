/*
 * Starts programs that run beside this one and follows them through the process handle kept in
 * ChildProcess. startProgram gives that handle to the caller; isRunning, once it no longer sees
 * the program running, and killProgram both close it through releaseProgram, which leaves the
 * child empty, so later calls on it do nothing. waitForProcessExit works from a bare pid instead.
 */
#include "platform/process_control.h"
#include "platform/windows/windows_text.h"

namespace tessaly::platform {

namespace {

// One argument quoted so that CommandLineToArgvW and the C runtime read it back unchanged.
std::wstring quoted(const std::wstring& argument) {
    // An empty argument is quoted as well, or it would vanish from the command line.
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            // Backslashes are special only in front of a quote: there each is doubled, and one
            // more escapes the quote itself. One backslash before a quote thus becomes three.
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    // Trailing backslashes are doubled so that they do not escape the closing quote.
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

} // namespace

std::optional<ChildProcess> startProgram(const std::filesystem::path& program,
                                         const std::vector<std::string>& arguments,
                                         const std::filesystem::path& workingDir) {
    std::wstring commandLine = quoted(program.wstring());
    for (const std::string& argument : arguments) {
        commandLine += L" " + quoted(widen(argument));
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    const std::wstring directory = workingDir.wstring();
    // CreateProcessW may write into the command line, so it gets the string's own buffer.
    if (!CreateProcessW(program.wstring().c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                        CREATE_NEW_PROCESS_GROUP, nullptr, directory.c_str(), &startup, &info)) {
        return std::nullopt;
    }
    // The process handle stays open, which also keeps the pid from being reused.
    CloseHandle(info.hThread);
    return ChildProcess{static_cast<std::int64_t>(info.dwProcessId), info.hProcess};
}

bool isRunning(ChildProcess& child) {
    if (child.handle == nullptr) {
        return false;
    }
    // A wait of zero only polls.
    if (WaitForSingleObject(static_cast<HANDLE>(child.handle), 0) == WAIT_TIMEOUT) {
        return true;
    }
    releaseProgram(child);
    return false;
}

void killProgram(ChildProcess& child) {
    if (child.handle == nullptr) {
        return;
    }
    TerminateProcess(static_cast<HANDLE>(child.handle), 1);
    // TerminateProcess returns before the process has ended, so wait for the end, but at most five
    // seconds.
    WaitForSingleObject(static_cast<HANDLE>(child.handle), 5000);
    releaseProgram(child);
}

// Closing the handle does not end a program that still runs.
void releaseProgram(ChildProcess& child) {
    if (child.handle != nullptr) {
        CloseHandle(static_cast<HANDLE>(child.handle));
    }
    child.handle = nullptr;
    child.pid = 0;
}

bool waitForProcessExit(std::int64_t pid, std::chrono::milliseconds timeout) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) {
        // No such process (any more): it has ended. A process we may not open is treated the
        // same only when it is gone; access denied means it runs under another account.
        return GetLastError() != ERROR_ACCESS_DENIED;
    }
    const DWORD result = WaitForSingleObject(process, static_cast<DWORD>(timeout.count()));
    CloseHandle(process);
    return result == WAIT_OBJECT_0;
}

} // namespace tessaly::platform
