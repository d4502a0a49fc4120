// The live channel's reading of what a client sends. However the bytes are cut up on their way
// the reading is the same; it ends at the first close or failure; a ping it hands back fits a
// control frame; a failure names 1002 or 1009. The first input byte is the size of the pieces
// (0: all at once), the rest the connection's bytes.

#include "fuzz_support.h"

#include <service/transport/ws_frames.h>

using namespace tessaly;
using Event = service::ws::ClientFrameReader::Event;

namespace {

constexpr std::size_t messageLimit = 4096; // small, so that messages past it are within reach

std::vector<Event> readInPieces(std::string_view bytes, std::size_t piece) {
    service::ws::ClientFrameReader reader(messageLimit);
    std::vector<Event> events;
    if (piece == 0)
        piece = bytes.size() + 1;
    for (std::size_t at = 0; at < bytes.size(); at += piece)
        reader.read(bytes.substr(at, piece), events);
    fuzz::check(reader.done() == (!events.empty() && events.back().kind != Event::Kind::Ping),
                "the reading is done exactly when it ended with a close or a failure");
    return events;
}

bool same(const std::vector<Event>& a, const std::vector<Event>& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].kind != b[i].kind || a[i].payload != b[i].payload || a[i].code != b[i].code)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::string_view bytes = fuzz::textOf(data + 1, size - 1);
    const std::vector<Event> whole = readInPieces(bytes, 0);
    fuzz::check(same(whole, readInPieces(bytes, data[0])), "pieces read as the whole");
    fuzz::check(same(whole, readInPieces(bytes, 1)), "single bytes read as the whole");
    for (std::size_t i = 0; i < whole.size(); ++i) {
        const Event& event = whole[i];
        if (event.kind == Event::Kind::Ping) {
            fuzz::check(event.payload.size() <= 125, "a ping's payload fits a control frame");
            continue;
        }
        fuzz::check(i + 1 == whole.size(), "nothing is read after a close or a failure");
        if (event.kind == Event::Kind::Failed)
            fuzz::check(event.code == 1002 || event.code == 1009, "a failure closes with 1002 or 1009");
    }
    // Whatever a pong carries back goes out as one whole frame of that payload.
    for (const Event& event : whole) {
        if (event.kind != Event::Kind::Ping)
            continue;
        const std::string pong = service::ws::serverFrame(service::ws::Opcode::Pong, event.payload);
        fuzz::check(pong.size() == 2 + event.payload.size() && std::uint8_t(pong[0]) == 0x8A &&
                        std::uint8_t(pong[1]) == event.payload.size() && pong.substr(2) == event.payload,
                    "a pong is one unmasked frame of the ping's payload");
    }
    return 0;
}
