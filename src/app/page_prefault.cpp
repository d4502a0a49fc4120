#include "page_prefault.h"

#include <cerrno>
#include <memory>
#include <QFile>
#include <QQuickWindow>
#include <QSGRendererInterface>

#ifdef Q_OS_LINUX
#include <sys/mman.h>
#endif

namespace tessaly {

namespace {

bool parseHex(QByteArrayView text, std::uintptr_t* value) {
    bool ok = false;
    const qulonglong parsed = text.toULongLong(&ok, 16);
    if (!ok) {
        return false;
    }
    *value = static_cast<std::uintptr_t>(parsed);
    return true;
}

} // namespace

QList<MappedRange> parseMappings(QByteArrayView mapsText) {
    QList<MappedRange> ranges;
    qsizetype lineStart = 0;
    while (lineStart < mapsText.size()) {
        qsizetype lineEnd = mapsText.indexOf('\n', lineStart);
        if (lineEnd < 0) {
            lineEnd = mapsText.size();
        }
        const QByteArrayView line = mapsText.sliced(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;

        // "start-end perms offset dev inode [path]"
        const qsizetype dash = line.indexOf('-');
        const qsizetype space = line.indexOf(' ');
        if (dash <= 0 || space <= dash + 1 || line.size() < space + 5) {
            continue;
        }
        MappedRange range;
        if (!parseHex(line.first(dash), &range.start) ||
            !parseHex(line.sliced(dash + 1, space - dash - 1), &range.end) || range.end <= range.start) {
            continue;
        }
        const QByteArrayView perms = line.sliced(space + 1, 4);
        range.writable = perms[1] == 'w';
        range.shared = perms[3] == 's';
        ranges.append(range);
    }
    return ranges;
}

QList<MappedRange> frameBufferCandidates(const QList<MappedRange>& mappings, QSize pixels) {
    QList<MappedRange> found;
    if (pixels.isEmpty()) {
        return found;
    }
    const std::size_t needed = std::size_t(pixels.width()) * std::size_t(pixels.height()) * 4;
    const std::size_t largest = needed + needed / 16;
    for (const MappedRange& range : mappings) {
        if (range.writable && range.shared && range.size() >= needed && range.size() <= largest) {
            found.append(range);
        }
    }
    return found;
}

bool populateForWriting(void* start, std::size_t length) {
#if defined(Q_OS_LINUX) && defined(MADV_POPULATE_WRITE)
    if (length == 0) {
        return true;
    }
    int result = 0;
    do {
        result = madvise(start, length, MADV_POPULATE_WRITE);
    } while (result != 0 && errno == EINTR);
    return result == 0;
#else
    Q_UNUSED(start);
    Q_UNUSED(length);
    return false;
#endif
}

void prefaultBackingStoreBeforeFrames(QQuickWindow* window) {
#ifdef Q_OS_LINUX
    if (!window) {
        return;
    }
    // The size whose buffer was last looked for; a frame at the same size paints into the
    // same, already present pages.
    auto handled = std::make_shared<QSize>();
    QObject::connect(
        window, &QQuickWindow::beforeFrameBegin, window,
        [window, handled] {
            const QSize pixels = window->size() * window->devicePixelRatio();
            if (pixels == *handled) {
                return;
            }
            *handled = pixels;
            // Only the software renderer paints into a backing store; which renderer the
            // window uses is known once its scene graph is up, as it is by its first frame.
            const QSGRendererInterface* renderer = window->rendererInterface();
            if (!renderer || renderer->graphicsApi() != QSGRendererInterface::Software) {
                return;
            }
            QFile maps(QStringLiteral("/proc/self/maps"));
            if (!maps.open(QIODevice::ReadOnly)) {
                return;
            }
            const QByteArray text = maps.readAll();
            for (const MappedRange& range : frameBufferCandidates(parseMappings(text), pixels)) {
                populateForWriting(reinterpret_cast<void*>(range.start), range.size());
            }
        },
        Qt::DirectConnection);
#else
    Q_UNUSED(window);
#endif
}

} // namespace tessaly
