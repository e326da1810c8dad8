#pragma once

#include "protocol/MsgBase.h"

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

class CQryVersion : public CMsgBase
{
public:
    static constexpr std::uint32_t kId = 0;
    using CMsgBase::CMsgBase;
    std::uint32_t Write(CBitStreamO& stream) override;
    std::uint32_t Read(CBitStreamI& stream) override;
};

// Which image runs; the other fields are kept but have no meaning for this program.
class CRpyVersion : public CMsgBase
{
public:
    static constexpr std::uint32_t kId = 1;
    using CMsgBase::CMsgBase;
    std::uint32_t Write(CBitStreamO& stream) override;
    std::uint32_t Read(CBitStreamI& stream) override;

    std::uint8_t firstByte = 0;
    std::uint8_t secondByte = 0;
    std::uint16_t firstWord = 0;
    std::uint32_t image = 0;     // ImageKind; only the low byte travels
    std::uint32_t thirdByte = 0; // only the low byte travels
    std::uint16_t secondWord = 0;
    std::uint16_t thirdWord = 0;
    std::uint32_t longWord = 0;
};

class CQryProtocol : public CMsgBase
{
public:
    static constexpr std::uint32_t kId = 2;
    using CMsgBase::CMsgBase;
    std::uint32_t Write(CBitStreamO& stream) override;
    std::uint32_t Read(CBitStreamI& stream) override;
};

// The protocols that the instrument speaks, by number. On the wire: a count, then (number,
// version) byte pairs. Pairs for numbers above 15 are read and dropped; a later pair for a number
// overwrites an earlier one.
class CRpyProtocol : public CMsgBase
{
public:
    static constexpr std::uint32_t kId = 3;
    using CMsgBase::CMsgBase;
    std::uint32_t Write(CBitStreamO& stream) override;
    std::uint32_t Read(CBitStreamI& stream) override;

    bool present[16] = {};
    std::uint32_t version[16] = {}; // only the low byte travels
};

// Restarts the instrument into an image kind; only the low 7 bits of image are sent.
class CReqReboot : public CMsgBase
{
public:
    static constexpr std::uint32_t kId = 4;
    using CMsgBase::CMsgBase;
    std::uint32_t Write(CBitStreamO& stream) override;
    std::uint32_t Read(CBitStreamI& stream) override;

    std::uint32_t image = 0;
};

// Starts the code image that an image transfer has placed at address.
class CReqBoot : public CMsgBase
{
public:
    static constexpr std::uint32_t kId = 5;
    using CMsgBase::CMsgBase;
    std::uint32_t Write(CBitStreamO& stream) override;
    std::uint32_t Read(CBitStreamI& stream) override;

    std::uint32_t address = 0;
};

class CQryVersionSpec : public CMsgBase
{
public:
    static constexpr std::uint32_t kId = 6;
    using CMsgBase::CMsgBase;
    std::uint32_t Write(CBitStreamO& stream) override;
    std::uint32_t Read(CBitStreamI& stream) override;

    std::uint32_t image = 0; // ImageKind; one byte on the wire
};

class CRpyVersionSpec : public CMsgBase
{
public:
    static constexpr std::uint32_t kId = 7;
    // The instrument knows no version for the asked image kind.
    static constexpr std::uint32_t kNoVersion = 3;
    using CMsgBase::CMsgBase;
    std::uint32_t Write(CBitStreamO& stream) override;
    std::uint32_t Read(CBitStreamI& stream) override;

    std::uint32_t status = 0;  // one byte on the wire
    std::uint16_t version = 0; // in hundredths: 312 is 3.12
    std::uint16_t build = 0;
};

class CReqSetSerial : public CMsgBase
{
public:
    static constexpr std::uint32_t kId = 8;
    using CMsgBase::CMsgBase;
    std::uint32_t Write(CBitStreamO& stream) override;
    std::uint32_t Read(CBitStreamI& stream) override;

    std::uint32_t serial = 0;
};

class CAckSetSerial : public CMsgBase
{
public:
    static constexpr std::uint32_t kId = 9;
    using CMsgBase::CMsgBase;
    std::uint32_t Write(CBitStreamO& stream) override;
    std::uint32_t Read(CBitStreamI& stream) override;

    std::uint32_t result = 0; // one byte on the wire
};

} // namespace Tarn::Protocol::Ctrl
