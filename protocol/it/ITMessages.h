#pragma once

#include "protocol/Message.h"

#include <cstdint>

// The image transfer protocol (number 2): memory layout, sector erase, and a begin, data and end
// sequence that moves a block of data into the instrument's memory. Its version is the one that the
// instrument announces; fields that depend on it follow the version of the local protocol object,
// never that of a received frame. Each message sets its fields to 0 on construction (results of
// the acknowledgement family to kNoResult); the sender fills them in. Used on the GUI thread.
namespace Tarn::Protocol::IT
{

inline constexpr std::uint32_t kProtocolNumber = 2;
// Received frames of a higher version are ignored.
inline constexpr std::uint32_t kMaxVersion = 4;

struct CQryInfo : CMessage<CQryInfo, 0>
{
    using CMessage::CMessage;
};

inline constexpr std::uint32_t kAreas = 3;
inline constexpr std::uint32_t kMaxEntries = 16;

// One memory of an area. On the wire: address, sectors, sectorSize and, from version 3 on, the 8
// extra bytes and the extra value, which this program does not interpret.
struct MemoryEntry
{
    std::uint32_t sectors = 0;
    std::uint32_t sectorSize = 0; // bytes per sector
    std::uint32_t address = 0;    // first byte address
    std::uint8_t extraBytes[8] = {};
    std::uint32_t extraValue = 0;
};

struct MemoryArea
{
    // As received, even above kMaxEntries; then no entry was read, and only the first kMaxEntries
    // entries ever exist.
    std::uint16_t count = 0;
    MemoryEntry entries[kMaxEntries];
};

// The instrument's memory layout: three areas; area 0 is the flash that receives the OS image. A
// count above kMaxEntries fails the written stream.
struct CRpyInfo : CMessage<CRpyInfo, 1>
{
    using CMessage::CMessage;
    void Fields(auto& c)
    {
        const bool extended = GetProtocol()->GetVersion() >= 3;
        for (MemoryArea& area : areas)
        {
            const std::uint32_t count = c.Count16(area.count, kMaxEntries);
            for (std::uint32_t i = 0; i < count; ++i)
            {
                MemoryEntry& entry = area.entries[i];
                c.U32(entry.address);
                c.U32(entry.sectors);
                c.U32(entry.sectorSize);
                if (extended)
                {
                    for (std::uint8_t& byte : entry.extraBytes)
                        c.U8(byte);
                    c.U32(entry.extraValue);
                }
            }
        }
    }

    MemoryArea areas[kAreas];
};

// The requests that name a range of one memory: its area and entry, the first byte and the number
// of bytes.
template <std::uint32_t id>
struct CMemoryRange : CMessage<CMemoryRange<id>, id>
{
    using CMessage<CMemoryRange, id>::CMessage;
    void Fields(auto& c) { c.U16(area).U16(entry).U32(address).U32(length); }

    std::uint16_t area = 0;
    std::uint16_t entry = 0;
    std::uint32_t address = 0;
    std::uint32_t length = 0;
};

// Begins a transfer to the range: length is what the following CReqXfrData carry in all.
struct CReqXfrBegin : CMemoryRange<2>
{
    using CMemoryRange::CMemoryRange;
};

// The result of an acknowledgement that has not been read or set.
inline constexpr std::uint16_t kNoResult = 21;

// The layout shared by the acknowledgements that carry only a result (0 is success).
struct CAckBase : CFieldMessage<CAckBase>
{
    CAckBase(CProtocolBase* protocol, std::uint32_t messageId)
        : CFieldMessage(protocol), id(messageId)
    {
    }
    std::uint32_t MessageId() const { return id; }
    void Fields(auto& c) { c.U16(result); }

    std::uint32_t id;
    std::uint16_t result = kNoResult;
};

// An acknowledgement of a fixed id.
template <std::uint32_t messageId>
struct CAck : CAckBase
{
    static constexpr std::uint32_t kId = messageId;
    explicit CAck(CProtocolBase* protocol) : CAckBase(protocol, kId) {}
};

struct CAckXfrBegin : CAck<3>
{
    using CAck::CAck;
};

// One piece of the data. A decoded block points into the received frame and is valid only during
// the handler call; a block that could not be read is left empty.
struct CReqXfrData : CMessage<CReqXfrData, 4>
{
    using CMessage::CMessage;
    void Fields(auto& c) { c.Block(count, data); }

    std::uint32_t count = 0;
    const std::uint8_t* data = nullptr;
};

struct CAckXfrData : CAck<5>
{
    using CAck::CAck;
};

// Ends the transfer with the 16-bit byte sum of all data bytes sent.
struct CReqXfrEnd : CMessage<CReqXfrEnd, 6>
{
    using CMessage::CMessage;
    void Fields(auto& c) { c.U16(checksum); }

    std::uint16_t checksum = 0;
};

struct CAckXfrEnd : CAck<7>
{
    using CAck::CAck;
};

struct CReqErase : CMessage<CReqErase, 8>
{
    using CMessage::CMessage;
    void Fields(auto& c) { c.U16(area).U16(entry).U32(sector); }

    std::uint16_t area = 0;
    std::uint16_t entry = 0;
    std::uint32_t sector = 0;
};

struct CAckErase : CAck<9>
{
    using CAck::CAck;
};

struct CReqReset : CMessage<CReqReset, 10>
{
    using CMessage::CMessage;
};

struct CAckReset : CAck<11>
{
    using CAck::CAck;
};

// The messages from here on are understood by the instrument but not sent by this program; their
// fields are carried as the instrument lays them out.
struct CReqChecksum : CMessage<CReqChecksum, 12>
{
    using CMessage::CMessage;
    void Fields(auto& c) { c.U8(area).U8(entry).U32(address).U32(length); }

    std::uint8_t area = 0;
    std::uint8_t entry = 0;
    std::uint32_t address = 0;
    std::uint32_t length = 0;
};

struct CRpyChecksum : CMessage<CRpyChecksum, 13>
{
    using CMessage::CMessage;
    void Fields(auto& c) { c.U8(status).U32(checksum); }

    std::uint8_t status = 0;
    std::uint32_t checksum = 0;
};

struct CReqMemDump : CMemoryRange<14>
{
    using CMemoryRange::CMemoryRange;
};

// Its block follows the rules of CReqXfrData.
struct CAckMemDump : CMessage<CAckMemDump, 15>
{
    using CMessage::CMessage;
    void Fields(auto& c) { c.U16(result).Block(count, data); }

    std::uint16_t result = 0;
    std::uint32_t count = 0;
    const std::uint8_t* data = nullptr;
};

// extra travels only from protocol version 1 on. Its block follows the rules of CReqXfrData.
struct CReqMemWrite : CMessage<CReqMemWrite, 16>
{
    using CMessage::CMessage;
    void Fields(auto& c)
    {
        c.U16(area).U16(entry).U32(address);
        if (GetProtocol()->GetVersion() >= 1)
            c.U32(extra);
        c.Block(count, data);
    }

    std::uint16_t area = 0;
    std::uint16_t entry = 0;
    std::uint32_t address = 0;
    std::uint32_t extra = 0;
    std::uint32_t count = 0;
    const std::uint8_t* data = nullptr;
};

struct CAckMemWrite : CMessage<CAckMemWrite, 17>
{
    using CMessage::CMessage;
    void Fields(auto& c) { c.U16(result).U32(value); }

    std::uint16_t result = 0;
    std::uint32_t value = 0;
};

struct CReqUpdRefChecksum : CMessage<CReqUpdRefChecksum, 18>
{
    using CMessage::CMessage;
};

struct CAckUpdRefChecksum : CAck<19>
{
    using CAck::CAck;
};

struct CReqIdentify : CMessage<CReqIdentify, 20>
{
    using CMessage::CMessage;
};

struct CAckIdentify : CAck<21>
{
    using CAck::CAck;
};

} // namespace Tarn::Protocol::IT
