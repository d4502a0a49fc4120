/*
 * Logs the time of a window's first swapped frame, once, through a connection that removes itself
 * when it fires.
 */
#include "shell/first_frame.h"

#include <chrono>
#include <memory>
#include <QQuickWindow>

namespace tessaly {

Q_LOGGING_CATEGORY(lcStartup, "tessaly.startup", QtWarningMsg)

void reportFirstFrame(QQuickWindow* window) {
    if (!window || !lcStartup().isInfoEnabled()) {
        return;
    }
    // The lambda needs the handle that connect() returns only after the lambda is made, so both
    // share it through this pointer.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(window, &QQuickWindow::frameSwapped, window, [connection] {
        QObject::disconnect(*connection);
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        qCInfo(lcStartup).nospace() << "first frame " << static_cast<qint64>(micros);
    });
}

} // namespace tessaly
