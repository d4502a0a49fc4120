#pragma once

class QQuickWindow;

namespace tessaly {

// For the start-up benchmark: when TESSALY_FIRST_FRAME_FILE names a file, the wall-clock time
// of the window's first frame (microseconds since the Unix epoch) is written to it.
void reportFirstFrame(QQuickWindow* window);

} // namespace tessaly
