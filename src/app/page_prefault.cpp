#include "page_prefault.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>
#include <QFile>
#include <QQuickWindow>
#include <QSGRendererInterface>

#ifdef Q_OS_LINUX
#include <sys/mman.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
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

void setSingleHeap() {
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
    mallopt(M_ARENA_MAX, 1);
#endif
}

// The small block kept allocated above the prefaulted heap (see prefaultHeap).
void* heapPrefaultGuard = nullptr;

QList<PageRun> reserveHeap(std::size_t bytes) {
    // Below the allocator's threshold for giving a request its own mapping (128 KiB unless it
    // has been raised), so every block comes from the heap itself.
    constexpr std::size_t kBlock = 120 * 1024;
    const std::size_t count = bytes / kBlock;
    std::vector<char*> blocks;
    blocks.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto* block = static_cast<char*>(std::malloc(kBlock));
        if (!block) {
            break;
        }
        blocks.push_back(block);
    }
    // Runs of adjacent blocks become one range each (chunk headers sit between them).
    std::sort(blocks.begin(), blocks.end());
    constexpr std::uintptr_t kPage = 4096;
    constexpr std::size_t kSlack = 64;
    QList<PageRun> runs;
    std::size_t i = 0;
    while (i < blocks.size()) {
        std::size_t j = i;
        while (j + 1 < blocks.size() && blocks[j + 1] <= blocks[j] + kBlock + kSlack) {
            ++j;
        }
        const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(blocks[i]) + kPage - 1) & ~(kPage - 1);
        const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(blocks[j]) + kBlock) & ~(kPage - 1);
        if (end > begin) {
            runs.append(PageRun{begin, end - begin});
        }
        i = j + 1;
    }
    // Free memory at the top of the heap is handed back to the system at once. The highest
    // block stays allocated, shrunk to a few bytes, so the freed blocks below it are kept for
    // the allocations to come.
    if (!blocks.empty()) {
        // Shrinking happens in place; held in a global so that leak checkers see it in use.
        heapPrefaultGuard = std::realloc(blocks.back(), 16);
        blocks.pop_back();
        for (char* block : blocks) {
            std::free(block);
        }
    }
    return runs;
}

std::size_t populateForWriting(const QList<PageRun>& runs) {
    std::size_t populated = 0;
    for (const PageRun& run : runs) {
        if (populateForWriting(reinterpret_cast<void*>(run.start), run.length)) {
            populated += run.length;
        }
    }
    return populated;
}

std::size_t prefaultHeap(std::size_t bytes) {
    return populateForWriting(reserveHeap(bytes));
}

std::jthread prefaultHeapInBackground(std::size_t bytes) {
    // The memory is already the allocator's again when the thread starts; this thread
    // allocating from it while the other maps it in is safe, as mapping a page in only ever
    // adds a zeroed page where there was none.
    return std::jthread([runs = reserveHeap(bytes)] { populateForWriting(runs); });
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
