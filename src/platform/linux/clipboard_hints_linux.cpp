#include "platform/clipboard_hints.h"

namespace tessaly::platform {

// Desktop clipboard managers on Linux skip entries that carry this hint.
std::vector<ClipboardHint> secretClipboardHints() {
    return {{"x-kde-passwordManagerHint", "secret"}};
}

} // namespace tessaly::platform
