/*
 * Puts the display protocol's messages on a bit stream and takes them off again, with the fields
 * between a header and a trailer. Each Write has a Read that handles the same fields in the same
 * order and widths, so the two must be changed together. Both turn the stream's bit position into
 * bytes for their return value.
 */
#include "protocol/ui/UIMessages.h"

#include <algorithm>
#include <cstring>

namespace Tarn::Protocol::UI
{

std::uint32_t CReqBegin::Write(CBitStreamO& stream)
{
    WriteHeader(stream, kId, nullptr);
    WriteTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CReqBegin::Read(CBitStreamI& stream)
{
    ReadHeader(stream, kId, nullptr);
    ReadTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CAckBegin::Write(CBitStreamO& stream)
{
    WriteHeader(stream, kId, nullptr);
    stream.Write32(result);
    WriteTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CAckBegin::Read(CBitStreamI& stream)
{
    ReadHeader(stream, kId, nullptr);
    // Taken as it comes; OnAckBegin in the driver treats a value other than 0 as failure.
    result = stream.Read32();
    ReadTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CReqEnd::Write(CBitStreamO& stream)
{
    WriteHeader(stream, kId, nullptr);
    WriteTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CReqEnd::Read(CBitStreamI& stream)
{
    ReadHeader(stream, kId, nullptr);
    ReadTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CAckEnd::Write(CBitStreamO& stream)
{
    WriteHeader(stream, kId, nullptr);
    stream.Write32(result);
    WriteTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CAckEnd::Read(CBitStreamI& stream)
{
    ReadHeader(stream, kId, nullptr);
    result = stream.Read32();
    ReadTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CQryInfo::Write(CBitStreamO& stream)
{
    WriteHeader(stream, kId, nullptr);
    WriteTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CQryInfo::Read(CBitStreamI& stream)
{
    ReadHeader(stream, kId, nullptr);
    ReadTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CRpyInfo::Write(CBitStreamO& stream)
{
    WriteHeader(stream, kId, nullptr);
    stream.Write32(result);
    stream.Write8(count);
    if (count > kMaxElements)
        stream.SetFailed();
    // Keeps the loop inside elements even after the stream was failed: a count of 9 puts 9 in the
    // count byte but writes only 8 elements.
    const std::uint32_t written = std::min(count, kMaxElements);
    for (std::uint32_t i = 0; i < written; ++i)
    {
        for (std::uint32_t value : elements[i].value)
            stream.Write8(value);
    }
    WriteTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CRpyInfo::Read(CBitStreamI& stream)
{
    ReadHeader(stream, kId, nullptr);
    result = stream.Read32();
    // Clamped before it is stored, so the loop and later users of count stay within elements. A
    // count byte of 10 becomes 8, and the last two elements' 6 bytes are not read here.
    count = std::min(stream.Read8(), kMaxElements);
    for (std::uint32_t i = 0; i < count; ++i)
    {
        for (std::uint32_t& value : elements[i].value)
            value = stream.Read8();
    }
    ReadTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CReqText::Write(CBitStreamO& stream)
{
    WriteHeader(stream, kId, nullptr);
    for (std::uint32_t byte : leading)
        stream.Write8(byte);
    // strnlen stops at the end of the array, so text may lack a 0 byte: 36 filled bytes give 36,
    // cut to 33.
    const std::uint32_t length = std::min<std::uint32_t>(
        static_cast<std::uint32_t>(strnlen(text, sizeof text)), kMaxTextSent);
    stream.Write32(length);
    // The cast keeps a byte such as 0xE4 from being sign-extended where char is signed.
    for (std::uint32_t i = 0; i < length; ++i)
        stream.Write8(static_cast<std::uint8_t>(text[i]));
    WriteTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CReqText::Read(CBitStreamI& stream)
{
    ReadHeader(stream, kId, nullptr);
    for (std::uint32_t& byte : leading)
        byte = stream.Read8();
    const std::uint32_t length = std::min(stream.Read32(), kMaxTextKept);
    // Supplies the terminator: at most 32 of the 36 bytes are overwritten below.
    std::memset(text, 0, sizeof text);
    for (std::uint32_t i = 0; i < length; ++i)
        text[i] = static_cast<char>(stream.Read8());
    ReadTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CReqProgress::Write(CBitStreamO& stream)
{
    WriteHeader(stream, kId, nullptr);
    // The constant bytes hold the places around style: style 1 at 50 percent travels as 0, 1, 0,
    // 50.
    stream.Write8(0);
    stream.Write8(style);
    stream.Write8(0);
    stream.Write8(progress);
    WriteTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CReqProgress::Read(CBitStreamI& stream)
{
    ReadHeader(stream, kId, nullptr);
    // The value is discarded, but the read must stay, or style would receive this byte.
    stream.Read8();
    style = stream.Read8();
    stream.Read8();
    progress = stream.Read8();
    ReadTrailer(stream);
    return stream.GetPos() / 8;
}

} // namespace Tarn::Protocol::UI
