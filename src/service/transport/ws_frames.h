#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The service side of the WebSocket framing (RFC 6455) without a socket: the frames the service
// sends, and the reading of what a client sends. Knows nothing of connections, so every byte
// sequence can be tried on it.
namespace tessaly::service::ws {

enum class Opcode : std::uint8_t {
    Continuation = 0x0,
    Text = 0x1,
    Binary = 0x2,
    Close = 0x8,
    Ping = 0x9,
    Pong = 0xa
};

namespace close_code {
inline constexpr std::uint16_t normal = 1000;
inline constexpr std::uint16_t goingAway = 1001;
inline constexpr std::uint16_t protocolError = 1002;
inline constexpr std::uint16_t tooBig = 1009;
inline constexpr std::uint16_t tryAgainLater = 1013;
} // namespace close_code

// One whole unmasked frame as the service sends it: FIN set, the length in its shortest form.
std::string serverFrame(Opcode opcode, std::string_view payload);
inline std::string textFrame(std::string_view payload) {
    return serverFrame(Opcode::Text, payload);
}
// A close frame with `code`; 0 gives one without a status code.
std::string closeFrame(std::uint16_t code);

// Reads a client's frames as they arrive, in pieces of any size. Data messages are read and
// dropped without being kept; pings and closes are handed back. The first breach of the protocol
// (an unmasked frame, reserved bits, an unknown opcode, a fragmented or oversized control frame,
// a broken fragment order, a length not in its shortest form, a bad close code) or a message
// past the size limit ends the reading with the code to close with. After a close or a
// failure it takes nothing more.
class ClientFrameReader {
public:
    struct Event {
        enum class Kind { Ping, Close, Failed };
        Kind kind;
        std::string payload; // a ping's payload
        std::uint16_t code = 0; // Close: the client's code, 0 when it gave none; Failed: ours
    };

    explicit ClientFrameReader(std::size_t maxMessageBytes) : m_maxMessageBytes(maxMessageBytes) {}

    // Reads `bytes` and appends what needs an answer to `events`.
    void read(std::string_view bytes, std::vector<Event>& events);
    bool done() const { return m_done; }

private:
    void headerComplete(std::vector<Event>& events);
    void payloadComplete(std::vector<Event>& events);
    void fail(std::uint16_t code, std::vector<Event>& events);

    const std::size_t m_maxMessageBytes;
    std::uint8_t m_header[14] = {};
    std::size_t m_headerHave = 0;
    std::size_t m_headerNeed = 2;
    bool m_inPayload = false;
    std::uint64_t m_payloadLeft = 0;
    std::uint8_t m_mask[4] = {};
    std::size_t m_maskAt = 0;
    Opcode m_opcode = Opcode::Continuation;
    bool m_fin = false;
    std::string m_control; // a control frame's payload, unmasked
    bool m_inMessage = false;
    std::uint64_t m_messageBytes = 0;
    bool m_done = false;
};

} // namespace tessaly::service::ws
