/*
 * Writes the wall-clock time of a window's first swapped frame to the file an environment variable
 * names; without that name or a window it does nothing.
 */
#include "first_frame.h"

#include <chrono>
#include <memory>
#include <QFile>
#include <QQuickWindow>

namespace tessaly {

void reportFirstFrame(QQuickWindow* window) {
    const QString path = qEnvironmentVariable("TESSALY_FIRST_FRAME_FILE");
    if (path.isEmpty() || !window) {
        return;
    }
    // The lambda must cut its own connection, so it shares a heap-held handle that is filled in
    // after the lambda has copied the pointer.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(window, &QQuickWindow::frameSwapped, window, [path, connection] {
        QObject::disconnect(*connection);
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        QFile file(path);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            file.write(QByteArray::number(static_cast<qint64>(micros)) + '\n');
        }
    });
}

} // namespace tessaly
