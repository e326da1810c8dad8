#pragma once

#include "protocol/MsgBase.h"

#include <cstdint>

// The display protocol (number 6, version 1): the program's texts and progress on the
// instrument's own display. Every field travels as plain big-endian bytes, whatever codec mode the
// port reports. Each message sets its fields to 0 on construction; the sender fills them in. Used
// on the GUI thread.
namespace Tarn::Protocol::UI
{

inline constexpr std::uint32_t kProtocolNumber = 6;
inline constexpr std::uint32_t kProtocolVersion = 1;
inline constexpr std::uint32_t kMaxElements = 8;
// A text goes out with at most kMaxTextSent bytes; a reader keeps at most kMaxTextKept of them.
inline constexpr std::uint32_t kMaxTextSent = 33;
inline constexpr std::uint32_t kMaxTextKept = 32;

// One element of the instrument's display, three one-byte values on the wire. An element whose
// first value is 0 can show texts; the second value of the first element chooses the progress
// style.
struct DisplayElement
{
    std::uint32_t value[3] = {};
};

class CReqBegin : public CMsgBase
{
public:
    static constexpr std::uint32_t kId = 0;
    using CMsgBase::CMsgBase;
    std::uint32_t Write(CBitStreamO& stream) override;
    std::uint32_t Read(CBitStreamI& stream) override;
};

class CAckBegin : public CMsgBase
{
public:
    static constexpr std::uint32_t kId = 1;
    using CMsgBase::CMsgBase;
    std::uint32_t Write(CBitStreamO& stream) override;
    std::uint32_t Read(CBitStreamI& stream) override;

    std::uint32_t result = 0;
};

class CReqEnd : public CMsgBase
{
public:
    static constexpr std::uint32_t kId = 2;
    using CMsgBase::CMsgBase;
    std::uint32_t Write(CBitStreamO& stream) override;
    std::uint32_t Read(CBitStreamI& stream) override;
};

class CAckEnd : public CMsgBase
{
public:
    static constexpr std::uint32_t kId = 3;
    using CMsgBase::CMsgBase;
    std::uint32_t Write(CBitStreamO& stream) override;
    std::uint32_t Read(CBitStreamI& stream) override;

    std::uint32_t result = 0;
};

class CQryInfo : public CMsgBase
{
public:
    static constexpr std::uint32_t kId = 4;
    using CMsgBase::CMsgBase;
    std::uint32_t Write(CBitStreamO& stream) override;
    std::uint32_t Read(CBitStreamI& stream) override;
};

// The display's elements. The reader keeps the first kMaxElements and leaves the others unread;
// a writer whose count exceeds kMaxElements fails the stream.
class CRpyInfo : public CMsgBase
{
public:
    static constexpr std::uint32_t kId = 5;
    using CMsgBase::CMsgBase;
    std::uint32_t Write(CBitStreamO& stream) override;
    std::uint32_t Read(CBitStreamI& stream) override;

    std::uint32_t result = 0;
    std::uint32_t count = 0;
    DisplayElement elements[kMaxElements];
};

// A text in the Windows-1252 code page, without terminator on the wire. The writer sends at most
// kMaxTextSent bytes of text (up to its first 0 byte); the reader keeps at most kMaxTextKept,
// always ends text with a 0 byte and leaves further text bytes unread.
class CReqText : public CMsgBase
{
public:
    static constexpr std::uint32_t kId = 6;
    using CMsgBase::CMsgBase;
    std::uint32_t Write(CBitStreamO& stream) override;
    std::uint32_t Read(CBitStreamI& stream) override;

    std::uint32_t leading[3] = {}; // one byte each on the wire; this program sends 0
    char text[36] = {};
};

// On the wire: 0, style, 0, progress, one byte each.
class CReqProgress : public CMsgBase
{
public:
    static constexpr std::uint32_t kId = 7;
    using CMsgBase::CMsgBase;
    std::uint32_t Write(CBitStreamO& stream) override;
    std::uint32_t Read(CBitStreamI& stream) override;

    std::uint32_t style = 0;    // 1 when the first element's second value is above 1, else 0
    std::uint32_t progress = 0; // percent, 0 to 100
};

} // namespace Tarn::Protocol::UI
