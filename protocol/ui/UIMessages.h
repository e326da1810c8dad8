#pragma once

#include "protocol/Message.h"

#include <cstdint>

// The display protocol (number 6, version 1): the program's texts and progress on the
// instrument's own display. Every field travels as plain big-endian bytes, whatever codec mode the
// port reports. Each message sets its fields to 0 on construction; the sender fills them in. Used
// on the GUI thread.
namespace Tarn::Protocol::UI
{

inline constexpr std::uint32_t kProtocolNumber = 6;
inline constexpr std::uint32_t kProtocolVersion = 1;

struct CReqBegin : CMessage<CReqBegin, 0, FieldMode::Plain>
{
    using CMessage::CMessage;
};

// The layout shared by the acknowledgements, which carry only a result (0 is success).
template <std::uint32_t id>
struct CAck : CMessage<CAck<id>, id, FieldMode::Plain>
{
    using CMessage<CAck, id, FieldMode::Plain>::CMessage;
    void Fields(auto& c) { c.U32(result); }

    std::uint32_t result = 0;
};

struct CAckBegin : CAck<1>
{
    using CAck::CAck;
};

struct CReqEnd : CMessage<CReqEnd, 2, FieldMode::Plain>
{
    using CMessage::CMessage;
};

struct CAckEnd : CAck<3>
{
    using CAck::CAck;
};

struct CQryInfo : CMessage<CQryInfo, 4, FieldMode::Plain>
{
    using CMessage::CMessage;
};

inline constexpr std::uint32_t kMaxElements = 8;

// One element of the instrument's display, three one-byte values on the wire. An element whose
// first value is 0 can show texts; the second value of the first element chooses the progress
// style.
struct DisplayElement
{
    std::uint32_t value[3] = {};
};

// The display's elements. The reader keeps the first kMaxElements and leaves the others unread;
// a writer whose count exceeds kMaxElements fails the stream.
struct CRpyInfo : CMessage<CRpyInfo, 5, FieldMode::Plain>
{
    using CMessage::CMessage;
    void Fields(auto& c)
    {
        c.U32(result);
        const std::uint32_t kept = c.ClampedCount8(count, kMaxElements);
        for (std::uint32_t i = 0; i < kept; ++i)
        {
            for (std::uint32_t& value : elements[i].value)
                c.U8(value);
        }
    }

    std::uint32_t result = 0;
    std::uint32_t count = 0;
    DisplayElement elements[kMaxElements];
};

// A text goes out with at most kMaxTextSent bytes; a reader keeps at most kMaxTextKept of them.
inline constexpr std::uint32_t kMaxTextSent = 33;
inline constexpr std::uint32_t kMaxTextKept = 32;

// A text in the Windows-1252 code page, without terminator on the wire. The writer sends at most
// kMaxTextSent bytes of text (up to its first 0 byte); the reader keeps at most kMaxTextKept,
// always ends text with a 0 byte and leaves further text bytes unread.
struct CReqText : CMessage<CReqText, 6, FieldMode::Plain>
{
    using CMessage::CMessage;
    void Fields(auto& c)
    {
        for (std::uint32_t& byte : leading)
            c.U8(byte);
        c.Text(text, sizeof text, kMaxTextSent, kMaxTextKept);
    }

    std::uint32_t leading[3] = {}; // one byte each on the wire; this program sends 0
    char text[36] = {};
};

// On the wire: 0, style, 0, progress, one byte each.
struct CReqProgress : CMessage<CReqProgress, 7, FieldMode::Plain>
{
    using CMessage::CMessage;
    void Fields(auto& c) { c.Reserved8().U8(style).Reserved8().U8(progress); }

    std::uint32_t style = 0;    // 1 when the first element's second value is above 1, else 0
    std::uint32_t progress = 0; // percent, 0 to 100
};

} // namespace Tarn::Protocol::UI
