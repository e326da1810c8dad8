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
inline constexpr std::uint32_t kAreas = 3;
inline constexpr std::uint32_t kMaxEntries = 16;
// The result of an acknowledgement that has not been read or set.
inline constexpr std::uint16_t kNoResult = 21;

class CQryInfo : public CMessage<CQryInfo, 0>
{
public:
    using CMessage::CMessage;
};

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

// The instrument's memory layout: three areas; area 0 is the flash that receives the OS image.
class CRpyInfo : public CMessage<CRpyInfo, 1>
{
public:
    // A count above kMaxEntries fails the stream.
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

class CReqXfrBegin : public CMessage<CReqXfrBegin, 2>
{
public:
    using CMessage::CMessage;
    void Fields(auto& c)
    {
        c.U16(area);
        c.U16(entry);
        c.U32(address);
        c.U32(length);
    }

    std::uint16_t area = 0;
    std::uint16_t entry = 0;
    std::uint32_t address = 0; // first byte to write
    std::uint32_t length = 0;  // bytes that the following CReqXfrData carry in all
};

// The layout shared by the acknowledgements that carry only a result (0 is success).
class CAckBase : public CFieldMessage<CAckBase>
{
public:
    CAckBase(CProtocolBase* protocol, std::uint32_t messageId)
        : CFieldMessage(protocol), id(messageId)
    {
    }
    std::uint32_t MessageId() const { return id; }
    void Fields(auto& c) { c.U16(result); }

    std::uint32_t id;
    std::uint16_t result = kNoResult;
};

class CAckXfrBegin : public CAckBase
{
public:
    static constexpr std::uint32_t kId = 3;
    explicit CAckXfrBegin(CProtocolBase* protocol) : CAckBase(protocol, kId) {}
};

// One piece of the data. A decoded block points into the received frame and is valid only during
// the handler call; a block that could not be read is left empty.
class CReqXfrData : public CMessage<CReqXfrData, 4>
{
public:
    using CMessage::CMessage;
    void Fields(auto& c) { c.Block(count, data); }

    std::uint32_t count = 0;
    const std::uint8_t* data = nullptr;
};

class CAckXfrData : public CAckBase
{
public:
    static constexpr std::uint32_t kId = 5;
    explicit CAckXfrData(CProtocolBase* protocol) : CAckBase(protocol, kId) {}
};

// Ends the transfer with the 16-bit byte sum of all data bytes sent.
class CReqXfrEnd : public CMessage<CReqXfrEnd, 6>
{
public:
    using CMessage::CMessage;
    void Fields(auto& c) { c.U16(checksum); }

    std::uint16_t checksum = 0;
};

class CAckXfrEnd : public CAckBase
{
public:
    static constexpr std::uint32_t kId = 7;
    explicit CAckXfrEnd(CProtocolBase* protocol) : CAckBase(protocol, kId) {}
};

class CReqErase : public CMessage<CReqErase, 8>
{
public:
    using CMessage::CMessage;
    void Fields(auto& c)
    {
        c.U16(area);
        c.U16(entry);
        c.U32(sector);
    }

    std::uint16_t area = 0;
    std::uint16_t entry = 0;
    std::uint32_t sector = 0;
};

class CAckErase : public CAckBase
{
public:
    static constexpr std::uint32_t kId = 9;
    explicit CAckErase(CProtocolBase* protocol) : CAckBase(protocol, kId) {}
};

class CReqReset : public CMessage<CReqReset, 10>
{
public:
    using CMessage::CMessage;
};

class CAckReset : public CAckBase
{
public:
    static constexpr std::uint32_t kId = 11;
    explicit CAckReset(CProtocolBase* protocol) : CAckBase(protocol, kId) {}
};

// The messages from here on are understood by the instrument but not sent by this program; their
// fields are carried as the instrument lays them out.
class CReqChecksum : public CMessage<CReqChecksum, 12>
{
public:
    using CMessage::CMessage;
    void Fields(auto& c)
    {
        c.U8(area);
        c.U8(entry);
        c.U32(address);
        c.U32(length);
    }

    std::uint8_t area = 0;
    std::uint8_t entry = 0;
    std::uint32_t address = 0;
    std::uint32_t length = 0;
};

class CRpyChecksum : public CMessage<CRpyChecksum, 13>
{
public:
    using CMessage::CMessage;
    void Fields(auto& c)
    {
        c.U8(status);
        c.U32(checksum);
    }

    std::uint8_t status = 0;
    std::uint32_t checksum = 0;
};

class CReqMemDump : public CMessage<CReqMemDump, 14>
{
public:
    using CMessage::CMessage;
    void Fields(auto& c)
    {
        c.U16(area);
        c.U16(entry);
        c.U32(address);
        c.U32(length);
    }

    std::uint16_t area = 0;
    std::uint16_t entry = 0;
    std::uint32_t address = 0;
    std::uint32_t length = 0;
};

// Its block follows the rules of CReqXfrData.
class CAckMemDump : public CMessage<CAckMemDump, 15>
{
public:
    using CMessage::CMessage;
    void Fields(auto& c)
    {
        c.U16(result);
        c.Block(count, data);
    }

    std::uint16_t result = 0;
    std::uint32_t count = 0;
    const std::uint8_t* data = nullptr;
};

// extra travels only from protocol version 1 on. Its block follows the rules of CReqXfrData.
class CReqMemWrite : public CMessage<CReqMemWrite, 16>
{
public:
    using CMessage::CMessage;
    void Fields(auto& c)
    {
        c.U16(area);
        c.U16(entry);
        c.U32(address);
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

class CAckMemWrite : public CMessage<CAckMemWrite, 17>
{
public:
    using CMessage::CMessage;
    void Fields(auto& c)
    {
        c.U16(result);
        c.U32(value);
    }

    std::uint16_t result = 0;
    std::uint32_t value = 0;
};

class CReqUpdRefChecksum : public CMessage<CReqUpdRefChecksum, 18>
{
public:
    using CMessage::CMessage;
};

class CAckUpdRefChecksum : public CAckBase
{
public:
    static constexpr std::uint32_t kId = 19;
    explicit CAckUpdRefChecksum(CProtocolBase* protocol) : CAckBase(protocol, kId) {}
};

class CReqIdentify : public CMessage<CReqIdentify, 20>
{
public:
    using CMessage::CMessage;
};

class CAckIdentify : public CAckBase
{
public:
    static constexpr std::uint32_t kId = 21;
    explicit CAckIdentify(CProtocolBase* protocol) : CAckBase(protocol, kId) {}
};

} // namespace Tarn::Protocol::IT
