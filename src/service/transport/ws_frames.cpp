/*
 * Builds the service's outgoing WebSocket frames and parses a client's byte stream one frame at a
 * time. The reader alternates between gathering a header and consuming a payload, and keeps its
 * place across calls, so a frame may be split anywhere. A complete header is checked before its
 * payload is consumed, and a finished payload resets the reader for the next header. Once a close
 * or a failure is reported, later bytes are ignored.
 */
#include "service/transport/ws_frames.h"

#include <algorithm>

namespace tessaly::service::ws {

namespace {

bool isControl(std::uint8_t opcode) {
    return (opcode & 0x8) != 0;
}

bool isKnown(std::uint8_t opcode) {
    return opcode <= std::uint8_t(Opcode::Binary) || opcode == std::uint8_t(Opcode::Close) ||
           opcode == std::uint8_t(Opcode::Ping) || opcode == std::uint8_t(Opcode::Pong);
}

// Codes a peer may put in a close frame: the defined ones that are not reserved for local use,
// and the ranges left to libraries and applications.
bool isSendableCloseCode(std::uint16_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

} // namespace

std::string serverFrame(Opcode opcode, std::string_view payload) {
    const std::uint64_t size = payload.size();
    std::string frame;
    // Ten bytes is the largest header built here: two fixed ones and an eight-byte length.
    frame.reserve(10 + payload.size());
    frame.push_back(static_cast<char>(0x80 | std::uint8_t(opcode)));
    if (size < 126) {
        frame.push_back(static_cast<char>(size));
    } else if (size <= 0xffff) {
        // A 300-byte payload takes this form: 300 is 0x012c, so the length bytes are 0x01 and
        // 0x2c.
        frame.push_back(static_cast<char>(126));
        frame.push_back(static_cast<char>(size >> 8));
        frame.push_back(static_cast<char>(size & 0xff));
    } else {
        frame.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.push_back(static_cast<char>((size >> shift) & 0xff));
    }
    frame.append(payload);
    return frame;
}

std::string closeFrame(std::uint16_t code) {
    if (code == 0)
        return serverFrame(Opcode::Close, {});
    const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    return serverFrame(Opcode::Close, std::string_view(payload, 2));
}

void ClientFrameReader::fail(std::uint16_t code, std::vector<Event>& events) {
    // This flag stops the loop in read, even when the failure arises in a call nested below it.
    m_done = true;
    m_control.clear();
    events.push_back(Event{Event::Kind::Failed, {}, code});
}

void ClientFrameReader::read(std::string_view bytes, std::vector<Event>& events) {
    std::size_t at = 0;
    while (!m_done && at < bytes.size()) {
        if (!m_inPayload) {
            // Takes no more than the header still lacks, so the count stops at exactly 2 before
            // the full header length is known.
            const std::size_t take = std::min(m_headerNeed - m_headerHave, bytes.size() - at);
            std::copy_n(bytes.data() + at, take, reinterpret_cast<char*>(m_header) + m_headerHave);
            m_headerHave += take;
            at += take;
            if (m_headerHave == 2) {
                // Everything that can be judged from the first two bytes is judged now, before
                // the client sends any more.
                const std::uint8_t opcode = m_header[0] & 0x0f;
                if ((m_header[0] & 0x70) != 0 || !isKnown(opcode) || (m_header[1] & 0x80) == 0) {
                    fail(close_code::protocolError, events); // no extension is agreed; clients mask
                    return;
                }
                const std::uint8_t length = m_header[1] & 0x7f;
                // A length field of 126 gives 2 + 2 + 4 = 8 bytes, the last four being the mask.
                // The total is at least 6, so this block runs once per frame.
                m_headerNeed = 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + 4;
            }
            if (m_headerHave == m_headerNeed)
                headerComplete(events);
            continue;
        }
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(m_payloadLeft, bytes.size() - at));
        if (isControl(std::uint8_t(m_opcode))) {
            // The mask index lives in a member, so a payload split across reads goes on with the
            // right mask byte.
            for (std::size_t i = 0; i < take; ++i)
                m_control.push_back(static_cast<char>(std::uint8_t(bytes[at + i]) ^ m_mask[m_maskAt++ % 4]));
        }
        // A data message's payload is not kept: the channel has no use for what a client says.
        at += take;
        m_payloadLeft -= take;
        if (m_payloadLeft == 0)
            payloadComplete(events);
    }
}

void ClientFrameReader::headerComplete(std::vector<Event>& events) {
    m_fin = (m_header[0] & 0x80) != 0;
    m_opcode = Opcode(m_header[0] & 0x0f);
    const std::uint8_t length7 = m_header[1] & 0x7f;
    std::uint64_t length = length7;
    std::size_t maskAt = 2;
    if (length7 == 126) {
        length = (std::uint64_t(m_header[2]) << 8) | m_header[3];
        maskAt = 4;
        if (length < 126) {
            fail(close_code::protocolError, events); // lengths are written in their shortest form
            return;
        }
    } else if (length7 == 127) {
        length = 0;
        for (std::size_t i = 2; i < 10; ++i)
            length = (length << 8) | m_header[i];
        maskAt = 10;
        // Lengths up to 0xffff fit the 16-bit form, and the protocol requires the top bit to be
        // clear.
        if (length <= 0xffff || (length >> 63) != 0) {
            fail(close_code::protocolError, events);
            return;
        }
    }
    std::copy_n(m_header + maskAt, 4, m_mask);
    m_maskAt = 0;

    // Control frames may arrive between the fragments of a message, so this branch leaves
    // m_inMessage and m_messageBytes alone.
    if (isControl(std::uint8_t(m_opcode))) {
        // A close payload starts with a two-byte code, so a length of 1 cannot be valid.
        if (!m_fin || length > 125 || (m_opcode == Opcode::Close && length == 1)) {
            fail(close_code::protocolError, events);
            return;
        }
    } else {
        // A continuation continues a message; anything else starts one.
        if ((m_opcode == Opcode::Continuation) != m_inMessage) {
            fail(close_code::protocolError, events);
            return;
        }
        if (m_opcode != Opcode::Continuation) {
            m_inMessage = true;
            m_messageBytes = 0;
        }
        // Subtracting avoids the overflow that adding a client's length could cause, and
        // m_messageBytes never exceeds the limit. With a limit of 1000 and 700 counted, a fragment
        // of 301 is refused.
        if (length > m_maxMessageBytes - m_messageBytes) {
            fail(close_code::tooBig, events); // known from the header, before its payload is sent
            return;
        }
        m_messageBytes += length;
    }
    m_payloadLeft = length;
    m_inPayload = true;
    // Without this an empty frame would stay unfinished until the client sent more bytes.
    if (length == 0)
        payloadComplete(events);
}

void ClientFrameReader::payloadComplete(std::vector<Event>& events) {
    m_inPayload = false;
    m_headerHave = 0;
    m_headerNeed = 2;
    switch (m_opcode) {
    case Opcode::Ping:
        events.push_back(Event{Event::Kind::Ping, std::move(m_control), 0});
        break;
    case Opcode::Close: {
        std::uint16_t code = 0;
        // Here the size is 0 or at least 2; an empty close leaves the code at 0.
        if (m_control.size() >= 2) {
            code = std::uint16_t((std::uint8_t(m_control[0]) << 8) | std::uint8_t(m_control[1]));
            if (!isSendableCloseCode(code)) {
                fail(close_code::protocolError, events);
                return;
            }
        }
        m_done = true;
        events.push_back(Event{Event::Kind::Close, {}, code});
        break;
    }
    case Opcode::Pong:
        break;
    case Opcode::Continuation:
    case Opcode::Text:
    case Opcode::Binary:
        // Until the final fragment, headerComplete accepts only continuations and control frames.
        if (m_fin)
            m_inMessage = false;
        break;
    }
    // Also gives the string moved into a ping event a known empty state before the next control
    // frame appends to it.
    m_control.clear();
}

} // namespace tessaly::service::ws
