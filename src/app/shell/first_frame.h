#pragma once

#include <QLoggingCategory>

class QQuickWindow;

namespace tessaly {

// Start-up diagnostics, off unless enabled (QT_LOGGING_RULES="tessaly.startup.info=true").
Q_DECLARE_LOGGING_CATEGORY(lcStartup)

// Reports the wall-clock time of the window's first frame on `lcStartup` as
// "first frame <microseconds since the Unix epoch>", for the start-up benchmark.
void reportFirstFrame(QQuickWindow* window);

} // namespace tessaly
