#include "platform/clipboard_hints.h"

#include <cstdint>

namespace tessaly::platform {

namespace {

// A registered clipboard format of that name, as the toolkit spells custom Windows formats.
std::string windowsFormat(const char* name) {
    return std::string("application/x-qt-windows-mime;value=\"") + name + "\"";
}

// A DWORD, as these formats hold their value.
std::string dword(std::uint32_t value) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFFu);
    }
    return bytes;
}

} // namespace

// Kept out of clipboard monitors, the clipboard history (Win+V) and the cloud clipboard.
std::vector<ClipboardHint> secretClipboardHints() {
    return {
        {windowsFormat("ExcludeClipboardContentFromMonitorProcessing"), dword(0)},
        {windowsFormat("CanIncludeInClipboardHistory"), dword(0)},
        {windowsFormat("CanUploadToCloudClipboard"), dword(0)},
    };
}

} // namespace tessaly::platform
