#include "page_prefault.h"

#include <algorithm>
#include <atomic>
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

// The small block kept allocated above the prefaulted heap (see prefaultHeapInBackground).
// Not static, so that it is kept, and a leak checker finds the block referenced.
extern void* heapPrefaultGuard;
void* heapPrefaultGuard = nullptr;

namespace {

constexpr std::uintptr_t kPage = 4096;

// On a virtual machine that shadows the guest's page tables, a page made present by the kernel
// still costs a second, smaller fault at the first access from user space (~6 µs here), which
// the kernel cannot take ahead. Reading one byte of every page takes it, on whichever thread
// reads; a read is enough for the page to be writable afterwards.
// `fromTheEnd` walks the pages last to first.
bool touchPages(std::uintptr_t start, std::size_t length, const std::atomic<bool>* stop = nullptr,
                bool fromTheEnd = false) {
    const std::uintptr_t first = (start + kPage - 1) & ~(kPage - 1);
    const std::uintptr_t end = start + length;
    if (end <= first) {
        return true;
    }
    const std::size_t pages = (end - first + kPage - 1) / kPage;
    for (std::size_t i = 0; i < pages; ++i) {
        if (stop && stop->load(std::memory_order_relaxed)) {
            return false;
        }
        const std::uintptr_t page = first + (fromTheEnd ? pages - 1 - i : i) * kPage;
        // Volatile: the value is not wanted, the access is.
        (void)*reinterpret_cast<const volatile char*>(page);
    }
    return true;
}

// Blocks just below the allocator's threshold for giving a request its own mapping (128 KiB
// unless it has been raised), so every block comes from the heap itself.
constexpr std::size_t kHeapBlock = 120 * 1024;

// Allocates about `bytes` of heap in blocks, lowest address first. The highest block is
// shrunk to a few bytes and kept: free memory at the top of the heap is handed back to the
// system at once, memory below an allocated block stays with the heap.
std::vector<char*> allocateHeapBlocks(std::size_t bytes) {
    std::vector<char*> blocks;
    blocks.reserve(bytes / kHeapBlock);
    for (std::size_t i = 0; i < bytes / kHeapBlock; ++i) {
        auto* block = static_cast<char*>(std::malloc(kHeapBlock));
        if (!block) {
            break;
        }
        blocks.push_back(block);
    }
    std::sort(blocks.begin(), blocks.end());
    if (!blocks.empty()) {
        // Shrinking happens in place; held in a global so that leak checkers see it in use.
        heapPrefaultGuard = std::realloc(blocks.back(), 16);
        blocks.pop_back();
    }
    return blocks;
}

// Maps in and touches one block's pages, then gives it back to the allocator, which serves
// the next allocations from it. The block is this caller's until then, so nothing else is
// using the memory while it is touched.
void prefaultAndFree(char* block) {
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t begin = (start + kPage - 1) & ~(kPage - 1);
    const std::uintptr_t end = (start + kHeapBlock) & ~(kPage - 1);
    if (end > begin) {
        populateForWriting(reinterpret_cast<void*>(begin), end - begin);
    }
    touchPages(start, kHeapBlock);
    std::free(block);
}

} // namespace

std::jthread prefaultHeapInBackground(std::size_t bytes) {
    // The blocks are allocated here, on the caller's thread (and so from its heap), and handed
    // to the allocator block by block as the thread is done with them; until then the caller
    // allocates above them.
    return std::jthread([blocks = allocateHeapBlocks(bytes)] {
        for (char* block : blocks) {
            prefaultAndFree(block);
        }
    });
}

namespace {

// Maps in and touches a new backing store on a second thread while the main thread prepares
// and paints the frame, so that painting finds more of its pages ready. The buffer cannot go
// away meanwhile: the thread is started and stopped (and joined) within the one frame on the
// main thread, and only the main thread resizes or frees the buffer, at the start of a frame or
// between frames.
class BackingStorePrefault : public QObject {
public:
    explicit BackingStorePrefault(QQuickWindow* window) : QObject(window), m_window(window) {
        // The backing store is sized at the start of a frame; the first frame initialises the
        // scene graph right after that, later frames at a new size are seen before they lay out.
        connect(window, &QQuickWindow::sceneGraphInitialized, this, &BackingStorePrefault::start,
                Qt::DirectConnection);
        connect(window, &QQuickWindow::beforeFrameBegin, this, &BackingStorePrefault::start,
                Qt::DirectConnection);
        // Emitted at the end of every frame, painted or not.
        connect(window, &QQuickWindow::afterFrameEnd, this, &BackingStorePrefault::finish,
                Qt::DirectConnection);
    }
    ~BackingStorePrefault() override { finish(); }
    BackingStorePrefault(const BackingStorePrefault&) = delete;
    BackingStorePrefault& operator=(const BackingStorePrefault&) = delete;

private:
    void start() {
        const QSize pixels = m_window->size() * m_window->devicePixelRatio();
        if (pixels == m_handled) {
            return;
        }
        // Only the software renderer paints into a backing store.
        const QSGRendererInterface* renderer = m_window->rendererInterface();
        if (!renderer || renderer->graphicsApi() != QSGRendererInterface::Software) {
            return;
        }
        m_handled = pixels;
        QFile maps(QStringLiteral("/proc/self/maps"));
        if (!maps.open(QIODevice::ReadOnly)) {
            return;
        }
        const QList<MappedRange> ranges = frameBufferCandidates(parseMappings(maps.readAll()), pixels);
        // The backing store exists by now; with one candidate, it is that one. Several are
        // left alone: one that is not this window's could be unmapped by another thread while
        // being touched.
        if (ranges.size() != 1) {
            return;
        }
        finish();
        m_stop.store(false);
        m_worker = std::jthread([range = ranges.first(), this] {
            populateForWriting(reinterpret_cast<void*>(range.start), range.size());
            // Painting goes from the top row down; meeting it from the bottom up, each page
            // is touched by one of the two threads.
            touchPages(range.start, range.size(), &m_stop, true);
        });
    }

    void finish() {
        m_stop.store(true);
        if (m_worker.joinable()) {
            m_worker.join();
        }
    }

    QQuickWindow* m_window;
    QSize m_handled;
    std::atomic<bool> m_stop{false};
    std::jthread m_worker;
};

} // namespace

void prefaultBackingStoreBeforeFrames(QQuickWindow* window) {
#ifdef Q_OS_LINUX
    if (window) {
        new BackingStorePrefault(window);
    }
#else
    Q_UNUSED(window);
#endif
}

} // namespace tessaly
