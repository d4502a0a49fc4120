#pragma once

#include <thread>

namespace tessaly {

// Loads the system's font configuration on a second thread while the main thread brings up
// the toolkit. Reading the configuration and the font caches takes several milliseconds and
// the first screen needs them before it can lay out any text; started first thing in main(),
// that work overlaps the connection to the display instead of following it. Qt's own
// initialisation finds the configuration loaded. Without fontconfig this does nothing.
class FontConfigWarmup {
public:
    FontConfigWarmup();
    ~FontConfigWarmup();
    FontConfigWarmup(const FontConfigWarmup&) = delete;
    FontConfigWarmup& operator=(const FontConfigWarmup&) = delete;

    // Waits until the configuration is loaded (at once when it already is).
    void wait();

private:
    std::thread m_thread;
};

} // namespace tessaly
