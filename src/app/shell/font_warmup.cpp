#include "shell/font_warmup.h"

#ifdef TESSALY_HAVE_FONTCONFIG
#include <fontconfig/fontconfig.h>
#endif

namespace tessaly {

FontConfigWarmup::FontConfigWarmup() {
#ifdef TESSALY_HAVE_FONTCONFIG
    // FcInit is safe to call from any thread and more than once: whoever comes second finds
    // the configuration in place.
    m_thread = std::thread([] { FcInit(); });
#endif
}

FontConfigWarmup::~FontConfigWarmup() {
    wait();
}

void FontConfigWarmup::wait() {
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

} // namespace tessaly
