#pragma once

#include "protocol/MsgBase.h"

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

class CQryInfo : public CMsgBase
{
public:
    static constexpr std::uint32_t kId = 0;
    using CMsgBase::CMsgBase;
    std::uint32_t Write(CBitStreamO& stream) override;
    std::uint32_t Read(CBitStreamI& stream) override;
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
class CRpyInfo : public CMsgBase
{
public:
    static constexpr std::uint32_t kId = 1;
    using CMsgBase::CMsgBase;
    // A count above kMaxEntries fails the stream.
    std::uint32_t Write(CBitStreamO& stream) override;
    std::uint32_t Read(CBitStreamI& stream) override;

    MemoryArea areas[kAreas];
};

class CReqXfrBegin : public CMsgBase
{
public:
    static constexpr std::uint32_t kId = 2;
    using CMsgBase::CMsgBase;
    std::uint32_t Write(CBitStreamO& stream) override;
    std::uint32_t Read(CBitStreamI& stream) override;

    std::uint16_t area = 0;
    std::uint16_t entry = 0;
    std::uint32_t address = 0; // first byte to write
    std::uint32_t length = 0;  // bytes that the following CReqXfrData carry in all
};

// The layout shared by the acknowledgements that carry only a result (0 is success).
class CAckBase : public CMsgBase
{
public:
    CAckBase(CProtocolBase* protocol, std::uint32_t messageId) : CMsgBase(protocol), id(messageId)
    {
    }
    std::uint32_t Write(CBitStreamO& stream) override;
    std::uint32_t Read(CBitStreamI& stream) override;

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
class CReqXfrData : public CMsgBase
{
public:
    static constexpr std::uint32_t kId = 4;
    using CMsgBase::CMsgBase;
    std::uint32_t Write(CBitStreamO& stream) override;
    std::uint32_t Read(CBitStreamI& stream) override;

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
class CReqXfrEnd : public CMsgBase
{
public:
    static constexpr std::uint32_t kId = 6;
    using CMsgBase::CMsgBase;
    std::uint32_t Write(CBitStreamO& stream) override;
    std::uint32_t Read(CBitStreamI& stream) override;

    std::uint16_t checksum = 0;
};

class CAckXfrEnd : public CAckBase
{
public:
    static constexpr std::uint32_t kId = 7;
    explicit CAckXfrEnd(CProtocolBase* protocol) : CAckBase(protocol, kId) {}
};

class CReqErase : public CMsgBase
{
public:
    static constexpr std::uint32_t kId = 8;
    using CMsgBase::CMsgBase;
    std::uint32_t Write(CBitStreamO& stream) override;
    std::uint32_t Read(CBitStreamI& stream) override;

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

class CReqReset : public CMsgBase
{
public:
    static constexpr std::uint32_t kId = 10;
    using CMsgBase::CMsgBase;
    std::uint32_t Write(CBitStreamO& stream) override;
    std::uint32_t Read(CBitStreamI& stream) override;
};

class CAckReset : public CAckBase
{
public:
    static constexpr std::uint32_t kId = 11;
    explicit CAckReset(CProtocolBase* protocol) : CAckBase(protocol, kId) {}
};

// The messages from here on are understood by the instrument but not sent by this program; their
// fields are carried as the instrument lays them out.
class CReqChecksum : public CMsgBase
{
public:
    static constexpr std::uint32_t kId = 12;
    using CMsgBase::CMsgBase;
    std::uint32_t Write(CBitStreamO& stream) override;
    std::uint32_t Read(CBitStreamI& stream) override;

    std::uint8_t area = 0;
    std::uint8_t entry = 0;
    std::uint32_t address = 0;
    std::uint32_t length = 0;
};

class CRpyChecksum : public CMsgBase
{
public:
    static constexpr std::uint32_t kId = 13;
    using CMsgBase::CMsgBase;
    std::uint32_t Write(CBitStreamO& stream) override;
    std::uint32_t Read(CBitStreamI& stream) override;

    std::uint8_t status = 0;
    std::uint32_t checksum = 0;
};

class CReqMemDump : public CMsgBase
{
public:
    static constexpr std::uint32_t kId = 14;
    using CMsgBase::CMsgBase;
    std::uint32_t Write(CBitStreamO& stream) override;
    std::uint32_t Read(CBitStreamI& stream) override;

    std::uint16_t area = 0;
    std::uint16_t entry = 0;
    std::uint32_t address = 0;
    std::uint32_t length = 0;
};

// Its block follows the rules of CReqXfrData.
class CAckMemDump : public CMsgBase
{
public:
    static constexpr std::uint32_t kId = 15;
    using CMsgBase::CMsgBase;
    std::uint32_t Write(CBitStreamO& stream) override;
    std::uint32_t Read(CBitStreamI& stream) override;

    std::uint16_t result = 0;
    std::uint32_t count = 0;
    const std::uint8_t* data = nullptr;
};

// extra travels only from protocol version 1 on. Its block follows the rules of CReqXfrData.
class CReqMemWrite : public CMsgBase
{
public:
    static constexpr std::uint32_t kId = 16;
    using CMsgBase::CMsgBase;
    std::uint32_t Write(CBitStreamO& stream) override;
    std::uint32_t Read(CBitStreamI& stream) override;

    std::uint16_t area = 0;
    std::uint16_t entry = 0;
    std::uint32_t address = 0;
    std::uint32_t extra = 0;
    std::uint32_t count = 0;
    const std::uint8_t* data = nullptr;
};

class CAckMemWrite : public CMsgBase
{
public:
    static constexpr std::uint32_t kId = 17;
    using CMsgBase::CMsgBase;
    std::uint32_t Write(CBitStreamO& stream) override;
    std::uint32_t Read(CBitStreamI& stream) override;

    std::uint16_t result = 0;
    std::uint32_t value = 0;
};

class CReqUpdRefChecksum : public CMsgBase
{
public:
    static constexpr std::uint32_t kId = 18;
    using CMsgBase::CMsgBase;
    std::uint32_t Write(CBitStreamO& stream) override;
    std::uint32_t Read(CBitStreamI& stream) override;
};

class CAckUpdRefChecksum : public CAckBase
{
public:
    static constexpr std::uint32_t kId = 19;
    explicit CAckUpdRefChecksum(CProtocolBase* protocol) : CAckBase(protocol, kId) {}
};

class CReqIdentify : public CMsgBase
{
public:
    static constexpr std::uint32_t kId = 20;
    using CMsgBase::CMsgBase;
    std::uint32_t Write(CBitStreamO& stream) override;
    std::uint32_t Read(CBitStreamI& stream) override;
};

class CAckIdentify : public CAckBase
{
public:
    static constexpr std::uint32_t kId = 21;
    explicit CAckIdentify(CProtocolBase* protocol) : CAckBase(protocol, kId) {}
};

} // namespace Tarn::Protocol::IT
