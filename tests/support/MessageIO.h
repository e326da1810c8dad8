#pragma once

#include "protocol/MsgBase.h"

#include <cstdint>
#include <vector>

namespace TestSupport
{

// Frames a message into a fresh buffer of capacity bytes and answers the frame (empty when the
// message did not fit).
inline std::vector<std::uint8_t> WriteFrame(Tarn::CMsgBase& msg, std::uint32_t capacity = 70000)
{
    std::vector<std::uint8_t> buffer(capacity);
    Tarn::CBitStreamO stream(buffer.data(), capacity * 8);
    const std::uint32_t length = msg.Write(stream);
    if (stream.HasFailed())
        return {};
    buffer.resize(length);
    return buffer;
}

// Decodes a received frame's body into msg directly, as the protocol's factory does; the port of
// msg's protocol must hold the frame's header (a frame delivered through it last). Answers the
// bytes consumed, or 0 when the frame was too short for the message.
inline std::uint32_t ReadBody(Tarn::CMsgBase& msg, const std::vector<std::uint8_t>& frame)
{
    Tarn::CBitStreamI stream(frame.data(), static_cast<std::uint32_t>(frame.size() * 8));
    stream.SetPos(16 * 8);
    const std::uint32_t consumed = msg.Read(stream);
    return stream.HasFailed() ? 0 : consumed;
}

} // namespace TestSupport
