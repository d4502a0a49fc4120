/*
 * These tests cover the chain that gets memory pages ready before they are written: parsing the
 * text of a process's memory map, choosing the mappings that could be a window's frame buffer, and
 * populating pages in advance. Parsing and choosing run on a fixed sample text, so they give the
 * same result on any machine. The populating and heap tests work on this process's real memory and
 * count resident pages or page faults; where the platform lacks what they need, they are skipped.
 */
#include <cstring>
#include <QTest>
#include <page_prefault.h>

#include <cstdlib>
#include <thread>
#include <vector>
#include <QFile>

#ifdef Q_OS_LINUX
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

using namespace tessaly;

namespace {

// Ten lines, of which eight parse: the one without a range and the one whose end lies below its
// start are dropped. The tests refer to the rest by position and by start address, so adding or
// moving a line shifts the expected indexes.
constexpr const char* kMaps =
    "55d0c0a00000-55d0c0a20000 r--p 00000000 fd:01 1234                       /usr/bin/tessaly\n"
    "55d0c1000000-55d0c1300000 rw-p 00000000 00:00 0                          [heap]\n"
    "7f0000000000-7f0000753000 rw-s 00000000 00:01 38271                      /memfd:xorg (deleted)\n"
    "7f0001000000-7f0001753000 r--s 00000000 00:01 38272                      /memfd:font cache\n"
    "7f0002000000-7f0002753000 rw-p 00000000 00:00 0 \n"
    "7f0003000000-7f0003800000 rw-s 00000000 00:05 786437                     /SYSV00000000 (deleted)\n"
    "7f0004000000-7f0004001000 rw-s 00000000 00:05 786438                     /SYSV00000001 (deleted)\n"
    "not a mapping line\n"
    "7f0005000000-7f0004000000 rw-s 00000000 00:05 1                          /backwards\n"
    "7ffd1c000000-7ffd1c021000 rw-p 00000000 00:00 0                          [stack]";

MappedRange range(std::uintptr_t start, std::uintptr_t end, bool writable, bool shared) {
    MappedRange r;
    r.start = start;
    r.end = end;
    r.writable = writable;
    r.shared = shared;
    return r;
}

} // namespace

class PagePrefaultTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void parsesEveryWellFormedLine() {
        const QList<MappedRange> ranges = parseMappings(QByteArrayView(kMaps));
        QCOMPARE(ranges.size(), 8);
        QCOMPARE(ranges[0], range(0x55d0c0a00000, 0x55d0c0a20000, false, false));
        QCOMPARE(ranges[2], range(0x7f0000000000, 0x7f0000753000, true, true));
        QCOMPARE(ranges[3], range(0x7f0001000000, 0x7f0001753000, false, true));
        QCOMPARE(ranges[4], range(0x7f0002000000, 0x7f0002753000, true, false));
        // The last line has no newline after it.
        QCOMPARE(ranges[7], range(0x7ffd1c000000, 0x7ffd1c021000, true, false));
        QVERIFY(parseMappings(QByteArrayView("")).isEmpty());
        // The first line fails on a start that is not hexadecimal, the second on a permission
        // field of two characters instead of four.
        QVERIFY(parseMappings(QByteArrayView("zz-10 rw-s 0 0 0\n10-20 rw\n")).isEmpty());
    }

    // A size matches from width x height x 4 bytes up to a sixteenth more. For 1600 x 1200 that is
    // 7,680,000 bytes plus 480,000, so the 0x800000 segment, 708,608 bytes larger, is left out.
    void choosesOnlySharedWritableBuffersOfTheWindowsSize_data() {
        QTest::addColumn<QSize>("pixels");
        QTest::addColumn<QList<quintptr>>("starts");

        // 1600 x 1200 x 4 = 0x753000 bytes: the X server's segment and nothing else of that
        // size (the read-only one, the private one).
        QTest::newRow("1600x1200") << QSize(1600, 1200) << QList<quintptr>{0x7f0000000000};
        // 0x800000 is within a sixteenth above 1920 x 1080 x 4 (0x7e9000).
        QTest::newRow("1920x1080") << QSize(1920, 1080) << QList<quintptr>{0x7f0003000000};
        // 2560 x 1440 x 4 is larger than every mapping.
        QTest::newRow("larger than all") << QSize(2560, 1440) << QList<quintptr>{};
        // 0x753000 is more than a sixteenth above 800 x 600 x 4, the one page too small.
        QTest::newRow("much smaller") << QSize(800, 600) << QList<quintptr>{};
        // 32 x 32 x 4 is 4096 bytes, exactly the length of the smallest shared segment.
        QTest::newRow("one page") << QSize(32, 32) << QList<quintptr>{0x7f0004000000};
        QTest::newRow("empty") << QSize(0, 0) << QList<quintptr>{};
    }
    void choosesOnlySharedWritableBuffersOfTheWindowsSize() {
        QFETCH(QSize, pixels);
        QFETCH(QList<quintptr>, starts);
        QList<quintptr> found;
        for (const MappedRange& r : frameBufferCandidates(parseMappings(QByteArrayView(kMaps)), pixels)) {
            found.append(r.start);
        }
        QCOMPARE(found, starts);
    }

    void populatingMakesEveryPageResident() {
#if defined(Q_OS_LINUX) && defined(MADV_POPULATE_WRITE)
        const long page = sysconf(_SC_PAGESIZE);
        const std::size_t pages = 64;
        const std::size_t length = pages * std::size_t(page);
        // Shared and writable, like the buffers chosen above. mmap only reserves the range, so no
        // page is resident until something touches it.
        void* memory = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        QVERIFY(memory != MAP_FAILED);
        // mincore fills one byte per page, whose lowest bit says whether the page is resident. A
        // failure gives -1, which matches neither of the expected counts.
        auto residentPages = [&] {
            unsigned char vec[pages];
            std::memset(vec, 0, sizeof vec);
            if (mincore(memory, length, vec) != 0) {
                return -1;
            }
            int count = 0;
            for (unsigned char v : vec) {
                count += v & 1;
            }
            return count;
        };
        // Starting from zero shows that the 64 pages counted afterwards come from the call itself.
        QCOMPARE(residentPages(), 0);
        QVERIFY(populateForWriting(memory, length));
        QCOMPARE(residentPages(), int(pages));
        // The pages are still zero and writable.
        auto* bytes = static_cast<unsigned char*>(memory);
        QCOMPARE(bytes[length - 1], 0);
        bytes[length - 1] = 7;
        QCOMPARE(bytes[length - 1], 7);
        // An empty range counts as success, not as an error.
        QVERIFY(populateForWriting(memory, 0));
        munmap(memory, length);
        // An address range that is not mapped is refused rather than crashing.
        QVERIFY(!populateForWriting(memory, length));
#else
        QSKIP("populating pages needs MADV_POPULATE_WRITE");
#endif
    }

    void otherThreadsAllocateFromTheMainHeap() {
#if defined(Q_OS_LINUX) && defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
        // Has to come before the thread starts: glibc otherwise tends to give a new thread an
        // arena of its own, outside the [heap] mapping.
        setSingleHeap();
        void* fromThread = nullptr;
        std::thread([&fromThread] { fromThread = std::malloc(1000); }).join();
        QVERIFY(fromThread);
        QFile maps(QStringLiteral("/proc/self/maps"));
        QVERIFY(maps.open(QIODevice::ReadOnly));
        const QByteArray text = maps.readAll();
        // Freed only after the map has been read, so the block was still in use when the snapshot
        // was taken, and before the checks below, which can leave the function early.
        std::free(fromThread);
        bool inMainHeap = false;
        for (const QByteArray& line : text.split('\n')) {
            if (!line.endsWith("[heap]")) {
                continue;
            }
            const QList<MappedRange> heap = parseMappings(line);
            QCOMPARE(heap.size(), 1);
            const auto address = reinterpret_cast<std::uintptr_t>(fromThread);
            // The end address is exclusive. With a heap of 55d0c1000000-55d0c1300000, 55d0c12fffff
            // is inside and 55d0c1300000 is not.
            inMainHeap = address >= heap.first().start && address < heap.first().end;
        }
        QVERIFY(inMainHeap);
#else
        QSKIP("needs glibc's allocator (and no address sanitizer's)");
#endif
    }

    void heapAllocationsAfterPrefaultingDoNotFault() {
#if defined(Q_OS_LINUX) && defined(MADV_POPULATE_WRITE) && defined(__GLIBC__) && \
    !defined(__SANITIZE_ADDRESS__)
        // RUSAGE_THREAD counts the calling thread alone, so faults taken by the prefaulting thread
        // do not show. The counter only grows, hence the difference of two readings below.
        auto minorFaults = [] {
            rusage usage{};
            getrusage(RUSAGE_THREAD, &usage);
            return usage.ru_minflt;
        };
        // Allocations in the pattern of start-up: many small pieces, written at once.
        auto allocateAndWrite = [](std::vector<void*>& kept, std::size_t total) {
            for (std::size_t done = 0; done < total; done += 1000) {
                void* p = std::malloc(1000);
                // The write is what touches the page; malloc alone can hand out memory that has
                // never been faulted in.
                std::memset(p, 0x5a, 1000);
                kept.push_back(p);
            }
        };
        const std::size_t total = std::size_t{2} << 20;
        // The extra 1 MiB leaves room for the allocator's overhead per block and for the vector's
        // own storage. Joining makes sure the prefaulting is over before the measurement starts.
        prefaultHeapInBackground(total + (std::size_t{1} << 20)).join();
        std::vector<void*> kept;
        // 2,097,152 / 1000 + 1 gives 2098, the number of rounds the loop makes, so the vector
        // never grows while faults are being counted.
        kept.reserve(total / 1000 + 1);
        const long before = minorFaults();
        allocateAndWrite(kept, total);
        const long faults = minorFaults() - before;
        // Freed before the check, because a failing QVERIFY2 returns at once.
        for (void* p : kept) {
            std::free(p);
        }
        // 2 MiB of fresh heap would be 512 faults; what is left are the odd pages of
        // bookkeeping outside the prefaulted range.
        QVERIFY2(faults < 64, qPrintable(QStringLiteral("%1 page faults").arg(faults)));
#else
        QSKIP("needs glibc's allocator and MADV_POPULATE_WRITE (and no address sanitizer's allocator)");
#endif
    }
};

// No test opens a window, so a core application without a display is enough.
QTEST_GUILESS_MAIN(PagePrefaultTest)
#include "tst_page_prefault.moc"
