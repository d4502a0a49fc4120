/*
 * Converts between UTF-8 and UTF-16 and turns Win32 error codes and console output into UTF-8.
 * Both converters ask the system for the length first and then fill a string of that size; empty
 * input or a failure gives an empty string. The other two functions build on narrow.
 */
#include "platform/windows/windows_text.h"

#include <climits>

namespace tessaly::platform {

std::wstring widen(std::string_view utf8) {
    // The system call takes an int length and treats a length of zero as an error.
    if (utf8.empty() || utf8.size() > INT_MAX) {
        return {};
    }
    // The explicit length means that the input needs no terminator and none is counted in the
    // result.
    const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (size <= 0) {
        return {};
    }
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
    return out;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty() || utf16.size() > INT_MAX) {
        return {};
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                                         nullptr, nullptr);
    if (size <= 0) {
        return {};
    }
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), size, nullptr,
                        nullptr);
    return out;
}

std::string windowsErrorText(DWORD code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the function stores a pointer to its own buffer, hence the cast.
    // IGNORE_INSERTS leaves placeholders such as %1 alone, as there are no arguments for them.
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer != nullptr) {
        text = narrow(std::wstring_view(buffer, length));
        // System messages end in a line break, which would split the messages they are put into.
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
            text.pop_back();
        }
    }
    if (buffer != nullptr) {
        LocalFree(buffer);
    }
    return text.empty() ? "error " + std::to_string(code) : text;
}

std::string consoleOutputAsUtf8(const std::string& output) {
    const bool byteOrderMark = output.size() >= 2 && static_cast<unsigned char>(output[0]) == 0xff &&
                               static_cast<unsigned char>(output[1]) == 0xfe;
    // Without a mark, a zero second byte is the sign of UTF-16LE: "dir" arrives as 64 00 69 00 72
    // 00.
    const bool looksWide =
        output.size() >= 2 && output.size() % 2 == 0 && output[0] != '\0' && output[1] == '\0';
    if (!byteOrderMark && !looksWide) {
        return output;
    }
    std::wstring wide;
    wide.reserve(output.size() / 2);
    // Low byte first: AC 20 gives U+20AC. An odd last byte is dropped.
    for (std::size_t i = byteOrderMark ? 2 : 0; i + 1 < output.size(); i += 2) {
        wide += static_cast<wchar_t>(static_cast<unsigned char>(output[i]) |
                                     static_cast<unsigned char>(output[i + 1]) << 8);
    }
    return narrow(wide);
}

} // namespace tessaly::platform
