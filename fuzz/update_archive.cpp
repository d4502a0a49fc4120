// The update archive description from the update host, and the choice of the item to offer.

#include "fuzz_qt.h"

#include <update_check.h>

using namespace tessaly;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Byte 0 sets the installed version, so it must exist; a one-byte input leaves an empty
    // description to parse.
    if (size < 1)
        return 0;
    QString error;
    const auto archive = parseUpdateArchive(fuzz::bytesOf(fuzz::textOf(data + 1, size - 1)), &error);
    fuzz::check(archive.has_value() == error.isEmpty(), "a refused description says why, an accepted one does not");
    if (!archive)
        return 0;
    // Maps the byte to -128..127, so installed versions below zero are tried too: byte 0 gives
    // -128, byte 130 gives 2.
    const qint64 installed = static_cast<qint64>(data[0]) - 128;
    for (const QString& platform : {updatePlatform(), QStringLiteral("windows")}) {
        const auto newest = newestItem(*archive, platform, installed);
        if (!newest)
            continue;
        fuzz::check(newest->platform == platform && newest->shortVersion > installed,
                    "only a newer item for this platform is offered");
        // Equal versions pass: with items 5, 5 and 3 either 5 may be offered, but not the 3.
        for (const UpdateItem& item : archive->items)
            fuzz::check(item.platform != platform || item.shortVersion <= newest->shortVersion,
                        "no item for this platform is newer than the one offered");
    }
    return 0;
}
