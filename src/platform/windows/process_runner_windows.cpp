/*
 * Runs a command through a hidden cmd.exe and collects its exit code and output within a time
 * limit. runShellCommand creates the pipes, starts the shell suspended, puts it in a job and only
 * then lets it run; after that it polls both pipes through drain until they close, and waits for
 * the process. One deadline covers polling and the final wait. Standard output is returned in the
 * result as raw bytes, while standard error only supplies the detail of the message for a nonzero
 * exit code.
 */
#include "platform/process_runner.h"
#include "platform/windows/windows_text.h"

#include <algorithm>
#include <array>
#include <vector>

namespace tessaly::platform {

namespace {

using Clock = std::chrono::steady_clock;

// The limit holds for each stream separately; bytes beyond it are read and dropped.
constexpr std::size_t maxCapture = 16 * 1024 * 1024;

// Owns one kernel handle and closes it once. Null is the only empty state: CreateFileW reports
// failure as INVALID_HANDLE_VALUE, which the constructor turns into null.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : m_handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    HANDLE get() const { return m_handle; }
    // For API calls that store a handle through a pointer. Use it on an empty Handle, since the
    // old value is overwritten without being closed.
    HANDLE* out() { return &m_handle; }
    explicit operator bool() const { return m_handle != nullptr; }
    void reset() {
        if (m_handle != nullptr) {
            CloseHandle(m_handle);
            m_handle = nullptr;
        }
    }

private:
    HANDLE m_handle = nullptr;
};

// Holds a process attribute list inside its own byte buffer. Check ok() before use; only a list
// that was initialised is deleted.
class AttributeList {
public:
    explicit AttributeList(DWORD count) {
        SIZE_T size = 0;
        // This first call is expected to fail; it only reports how many bytes the list needs.
        InitializeProcThreadAttributeList(nullptr, count, 0, &size);
        m_buffer.resize(size);
        if (InitializeProcThreadAttributeList(get(), count, 0, &size)) {
            m_initialised = true;
        }
    }
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;
    ~AttributeList() {
        if (m_initialised) {
            DeleteProcThreadAttributeList(get());
        }
    }
    bool ok() const { return m_initialised; }
    LPPROC_THREAD_ATTRIBUTE_LIST get() {
        return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(m_buffer.data());
    }

private:
    std::vector<unsigned char> m_buffer;
    bool m_initialised = false;
};

// A full path keeps the shell from being looked up through the search path. When the buffer is too
// small, GetSystemDirectoryW returns the size it needs, hence the check against the buffer size.
std::wstring shellPath() {
    std::array<wchar_t, MAX_PATH> folder{};
    const UINT length = GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
    if (length == 0 || length >= folder.size()) {
        return L"C:\\Windows\\System32\\cmd.exe";
    }
    return std::wstring(folder.data(), length) + L"\\cmd.exe";
}

// Reads what the pipe holds without blocking; false once the writing side has closed it.
bool drain(HANDLE pipe, std::string& sink, bool& progressed) {
    std::array<char, 65536> buffer{};
    for (;;) {
        DWORD available = 0;
        // The peek fails once all writing ends are closed and the pipe is empty, so output written
        // just before the exit is still read first.
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
            return false;
        }
        if (available == 0) {
            return true;
        }
        DWORD read = 0;
        // Asking for no more than the peek reported keeps ReadFile from blocking.
        const DWORD wanted = std::min<DWORD>(available, static_cast<DWORD>(buffer.size()));
        if (!ReadFile(pipe, buffer.data(), wanted, &read, nullptr)) {
            return false;
        }
        progressed = progressed || read > 0;
        // Past the limit the pipe is still emptied, or the command would stall on a full pipe.
        if (sink.size() < maxCapture) {
            sink.append(buffer.data(), std::min<std::size_t>(read, maxCapture - sink.size()));
        }
    }
}

// Skips leading blank lines and spaces: a text of an empty line, "bad path" and "more" gives "bad
// path".
std::string firstLine(const std::string& text) {
    const auto start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) {
        return {};
    }
    const auto end = text.find_first_of("\r\n", start);
    // Without a line end, `end` is npos and the difference is huge; the limit of 300 bytes then
    // applies, and substr stops at the end of the text.
    return text.substr(start, std::min<std::size_t>(end - start, 300));
}

// A deadline in the past gives 0. The upper bound stays below INFINITE, so a long timeout cannot
// turn into an endless wait.
DWORD millisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, 0x7fffffff));
}

} // namespace

ProcessResult runShellCommand(const std::string& command, std::chrono::milliseconds timeout) {
    ProcessResult result;
    // Taken before the setup, so the time needed to start the shell counts too.
    const auto deadline = Clock::now() + timeout;

    SECURITY_ATTRIBUTES inheritable{};
    inheritable.nLength = sizeof(inheritable);
    inheritable.bInheritHandle = TRUE;
    Handle outRead;
    Handle outWrite;
    Handle errRead;
    Handle errWrite;
    // CreatePipe makes both ends inheritable; the read ends are then taken out, because they
    // belong to this side alone.
    if (!CreatePipe(outRead.out(), outWrite.out(), &inheritable, 0) ||
        !CreatePipe(errRead.out(), errWrite.out(), &inheritable, 0) ||
        !SetHandleInformation(outRead.get(), HANDLE_FLAG_INHERIT, 0) ||
        !SetHandleInformation(errRead.get(), HANDLE_FLAG_INHERIT, 0)) {
        result.error = "could not create a pipe: " + windowsErrorText(GetLastError());
        return result;
    }
    // An empty standard input: some tools wait for input when they inherit a console or pipe.
    Handle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                           OPEN_EXISTING, 0, nullptr));
    if (!nul) {
        result.error = "could not open NUL: " + windowsErrorText(GetLastError());
        return result;
    }

    // Only these three handles reach the child, not every inheritable handle the program has.
    AttributeList attributes(1);
    std::array<HANDLE, 3> inherited{nul.get(), outWrite.get(), errWrite.get()};
    if (!attributes.ok() ||
        !UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   sizeof(HANDLE) * inherited.size(), nullptr, nullptr)) {
        result.error = "could not prepare the child process: " + windowsErrorText(GetLastError());
        return result;
    }
    STARTUPINFOEXW startup{};
    // The size of the extended structure, not of the STARTUPINFOW inside it, goes with
    // EXTENDED_STARTUPINFO_PRESENT below.
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
    startup.StartupInfo.hStdInput = nul.get();
    startup.StartupInfo.hStdOutput = outWrite.get();
    startup.StartupInfo.hStdError = errWrite.get();
    startup.lpAttributeList = attributes.get();

    // With the usual system folder, the command dir "a b" becomes "C:\Windows\System32\cmd.exe" /d
    // /s /c "dir "a b"".
    const std::wstring shell = shellPath();
    // /d: no AutoRun commands from the registry; /s /c "...": run the text between the outer quotes as is.
    std::wstring commandLine = L"\"" + shell + L"\" /d /s /c \"" + widen(command) + L"\"";
    PROCESS_INFORMATION info{};
    // Handle inheritance must be on for the handle list to take effect. The shell starts suspended
    // so that it cannot start anything before it is in the job.
    if (!CreateProcessW(shell.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                        &startup.StartupInfo, &info)) {
        result.error = "could not start cmd.exe: " + windowsErrorText(GetLastError());
        return result;
    }
    Handle process(info.hProcess);
    Handle thread(info.hThread);

    // A job ties everything the command starts to this call: a timeout ends all of it.
    Handle job(CreateJobObjectW(nullptr, nullptr));
    // The job is optional: if it cannot be set up, the command runs without it and a timeout ends
    // only the shell. With it, closing the job handle on return also ends background programs the
    // command left behind.
    if (job) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits)) ||
            !AssignProcessToJobObject(job.get(), process.get())) {
            job.reset();
        }
    }
    ResumeThread(thread.get());
    // While this process holds a write end, the pipe never reports its end and the loop below
    // would run into the deadline.
    outWrite.reset();
    errWrite.reset();
    nul.reset();

    std::string errorOutput;
    bool outOpen = true;
    bool errOpen = true;
    bool timedOut = false;
    while (outOpen || errOpen) {
        bool progressed = false;
        if (outOpen) {
            outOpen = drain(outRead.get(), result.output, progressed);
        }
        if (errOpen) {
            errOpen = drain(errRead.get(), errorOutput, progressed);
        }
        if (!outOpen && !errOpen) {
            break;
        }
        if (Clock::now() >= deadline) {
            timedOut = true;
            break;
        }
        // Pipes have no wait that covers both; poll them. Once the command has exited (and
        // something it started still holds a pipe), the process handle no longer waits, so sleep.
        if (!progressed) {
            const DWORD pause = std::min<DWORD>(10, millisecondsUntil(deadline));
            if (WaitForSingleObject(process.get(), pause) == WAIT_OBJECT_0) {
                Sleep(pause);
            }
        }
    }
    // A process can close its outputs and keep running, so its exit is awaited with the time that
    // is left.
    if (!timedOut && WaitForSingleObject(process.get(), millisecondsUntil(deadline)) != WAIT_OBJECT_0) {
        timedOut = true;
    }
    if (timedOut) {
        if (job) {
            TerminateJobObject(job.get(), 1);
        } else {
            TerminateProcess(process.get(), 1);
        }
        // Termination completes later, so give it up to five seconds. Output captured so far stays
        // in the result.
        WaitForSingleObject(process.get(), 5000);
        result.error = "timed out after " + std::to_string(timeout.count()) + " ms";
        return result;
    }
    DWORD exitCode = 0;
    if (!GetExitCodeProcess(process.get(), &exitCode)) {
        result.error = "could not read the exit code: " + windowsErrorText(GetLastError());
        return result;
    }
    // Large codes turn negative: 0xC0000005 becomes -1073741819.
    result.exitCode = static_cast<int>(exitCode);
    if (exitCode != 0) {
        result.error = "exited with code " + std::to_string(result.exitCode);
        const auto detail = firstLine(consoleOutputAsUtf8(errorOutput));
        if (!detail.empty()) {
            result.error += ": " + detail;
        }
    }
    return result;
}

} // namespace tessaly::platform
