#pragma once

#include <cstddef>
#include <cstdint>
#include <QByteArrayView>
#include <QList>
#include <QSize>
#include <thread>

class QQuickWindow;

namespace tessaly {

// One line of /proc/self/maps, reduced to what choosing a mapping needs.
struct MappedRange {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    bool writable = false;
    bool shared = false;

    std::size_t size() const { return static_cast<std::size_t>(end - start); }
    friend bool operator==(const MappedRange&, const MappedRange&) = default;
};

// The mappings listed in the text of /proc/<pid>/maps; lines that do not parse are skipped.
QList<MappedRange> parseMappings(QByteArrayView mapsText);

// The shared, writable mappings that can hold a window's pixel buffer of `pixels` (device
// pixels, 4 bytes each): at least that size and at most a sixteenth larger (row padding and
// page rounding). Qt's X11 backing store is such a mapping (shared memory it shares with the
// X server).
QList<MappedRange> frameBufferCandidates(const QList<MappedRange>& mappings, QSize pixels);

// Makes every page of [start, start + length) present and writable with one system call
// instead of one page fault per page. False where the system cannot (an older kernel) — the
// pages then fault in on first use, as they would have anyway.
bool populateForWriting(void* start, std::size_t length);

// Has every thread allocate from the one main heap instead of heaps of their own (where the
// C library allows choosing). Call before the second thread starts.
void setSingleHeap();

// Start-up allocates a few megabytes in small pieces, and every first write to a fresh heap
// page is a page fault (~13 µs each on a virtual machine, ~6 µs more on one that shadows page
// tables). This allocates about `bytes` of heap on the calling thread; a thread of its own
// then maps the pages in with one call per block, touches them and hands the blocks back to
// the allocator, which serves the next allocations from them. The thread is joined when the
// result is destroyed. The memory stays with the heap (a small block is kept allocated above
// it). Meant to be called once, first thing in main().
std::jthread prefaultHeapInBackground(std::size_t bytes);

// With the software renderer, each frame is painted into the window's backing store, which
// is created the size of the window when the window is first shown or resized. The first
// frame after that writes every page of it; on virtual machines every first touch of a page
// is an expensive fault (here ~13 µs each, ~1,900 of them for 1600 x 1200), while asking the
// kernel to map them all at once costs about an eighth of that. Watching the window's frames,
// this maps in and touches a new backing store's pages on a second thread while the frame is
// laid out, and stops that thread once the frame is painted. Does nothing with a GPU
// renderer, or where the buffer cannot be found.
void prefaultBackingStoreBeforeFrames(QQuickWindow* window);

} // namespace tessaly
