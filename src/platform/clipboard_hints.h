#pragma once

#include <string>
#include <vector>

namespace tessaly::platform {

// An extra clipboard format, as the toolkit names it, and its bytes.
struct ClipboardHint {
    std::string mimeType;
    std::string data;
};

// The formats that mark clipboard content as secret where the system has a convention for
// it: clipboard managers then keep it out of their history, and the system out of its
// history and its sync between devices.
std::vector<ClipboardHint> secretClipboardHints();

} // namespace tessaly::platform
