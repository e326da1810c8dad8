#pragma once

#include "protocol/CRC16.h"

#include <cstdint>
#include <vector>

namespace TestSupport
{

// Builds a frame by hand, independently of the message classes: header, body, length and CRC.
inline std::vector<std::uint8_t> MakeFrame(std::uint32_t protocol, std::uint32_t version,
                                           std::uint32_t id,
                                           const std::vector<std::uint8_t>& body = {})
{
    std::vector<std::uint8_t> frame;
    const auto put32 = [&frame](std::uint32_t value)
    {
        for (int shift = 24; shift >= 0; shift -= 8)
            frame.push_back(static_cast<std::uint8_t>(value >> shift));
    };
    put32(static_cast<std::uint32_t>(16 + body.size() + 2));
    put32(protocol);
    put32(version);
    put32(id);
    frame.insert(frame.end(), body.begin(), body.end());
    const std::uint16_t crc = Tarn::CCRC16().Compute(frame.data(), frame.size()).GetValue();
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    frame.push_back(static_cast<std::uint8_t>(crc));
    return frame;
}

// The body of a frame, between header and CRC.
inline std::vector<std::uint8_t> BodyOf(const std::vector<std::uint8_t>& frame)
{
    if (frame.size() < 18)
        return {};
    return std::vector<std::uint8_t>(frame.begin() + 16, frame.end() - 2);
}

} // namespace TestSupport
