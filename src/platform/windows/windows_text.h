#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <string>
#include <string_view>
#include <windows.h>

namespace tessaly::platform {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's description of a Win32 error code, in UTF-8.
std::string windowsErrorText(DWORD code);

// Console tools write either 8-bit text or, when they detect a redirection, UTF-16LE. Returns
// UTF-8 text in both cases.
std::string consoleOutputAsUtf8(const std::string& output);

} // namespace tessaly::platform
