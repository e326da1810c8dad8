#pragma once

#include "protocol/Message.h"

#include <cstdint>

// The control protocol (number 7, version 0): versions of the instrument's images, its protocols,
// restarts, code start and serial number. Each message sets its fields to 0 on construction, the
// sender fills them in. Used on the GUI thread.
namespace Tarn::Protocol::Ctrl
{

inline constexpr std::uint32_t kProtocolNumber = 7;
inline constexpr std::uint32_t kProtocolVersion = 0;

// Image kinds.
enum ImageKind : std::uint32_t
{
    ImageOS = 0,
    ImageTP = 1,
    ImageUpdate = 4,
    ImageBoot = 5,
};

struct CQryVersion : CMessage<CQryVersion, 0>
{
    using CMessage::CMessage;
};

// Which image runs; the other fields are kept but have no meaning for this program.
struct CRpyVersion : CMessage<CRpyVersion, 1>
{
    using CMessage::CMessage;
    void Fields(auto& c)
    {
        // The 7-bit mode keeps bit 7 of every byte clear, the byte fields included.
        const std::uint32_t mask = c.IsMIDI() ? 0x7Fu : 0xFFu;
        c.U8(firstByte, mask);
        c.U8(secondByte, mask);
        c.U16(firstWord);
        c.U8(image, mask);
        c.U8(thirdByte, mask);
        c.U16(secondWord);
        c.U16(thirdWord);
        c.U32(longWord);
    }

    std::uint8_t firstByte = 0;
    std::uint8_t secondByte = 0;
    std::uint16_t firstWord = 0;
    std::uint32_t image = 0;     // ImageKind; only the low byte travels
    std::uint32_t thirdByte = 0; // only the low byte travels
    std::uint16_t secondWord = 0;
    std::uint16_t thirdWord = 0;
    std::uint32_t longWord = 0;
};

struct CQryProtocol : CMessage<CQryProtocol, 2>
{
    using CMessage::CMessage;
};

// The protocols that the instrument speaks, by number. On the wire: a count, then (number,
// version) byte pairs. Pairs for numbers above 15 are read and dropped; a later pair for a number
// overwrites an earlier one.
struct CRpyProtocol : CMessage<CRpyProtocol, 3>
{
    using CMessage::CMessage;
    void Fields(auto& c) { c.IndexedBytes(present, version, 16); }

    bool present[16] = {};
    std::uint32_t version[16] = {}; // only the low byte travels
};

// Restarts the instrument into an image kind; only the low 7 bits of image are sent.
struct CReqReboot : CMessage<CReqReboot, 4>
{
    using CMessage::CMessage;
    void Fields(auto& c) { c.U8(image, 0x7F); }

    std::uint32_t image = 0;
};

// Starts the code image that an image transfer has placed at address.
struct CReqBoot : CMessage<CReqBoot, 5>
{
    using CMessage::CMessage;
    void Fields(auto& c) { c.U32(address); }

    std::uint32_t address = 0;
};

struct CQryVersionSpec : CMessage<CQryVersionSpec, 6>
{
    using CMessage::CMessage;
    void Fields(auto& c) { c.U8(image); }

    std::uint32_t image = 0; // ImageKind; one byte on the wire
};

struct CRpyVersionSpec : CMessage<CRpyVersionSpec, 7>
{
    // The instrument knows no version for the asked image kind.
    static constexpr std::uint32_t kNoVersion = 3;
    using CMessage::CMessage;
    void Fields(auto& c) { c.U8(status).U16(version).U16(build); }

    std::uint32_t status = 0;  // one byte on the wire
    std::uint16_t version = 0; // in hundredths: 312 is 3.12
    std::uint16_t build = 0;
};

struct CReqSetSerial : CMessage<CReqSetSerial, 8>
{
    using CMessage::CMessage;
    void Fields(auto& c) { c.U32(serial); }

    std::uint32_t serial = 0;
};

struct CAckSetSerial : CMessage<CAckSetSerial, 9>
{
    using CMessage::CMessage;
    void Fields(auto& c) { c.U8(result); }

    std::uint32_t result = 0; // one byte on the wire
};

} // namespace Tarn::Protocol::Ctrl
