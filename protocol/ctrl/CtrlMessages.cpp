/*
 * Codes the control messages to and from a bit stream. Write puts out the header, the fields and
 * the trailer, and Read takes them back in the same order, so a change to one must be made in the
 * other. Messages with 16-bit or 32-bit fields ask the header for the 7-bit mode and pass it to
 * the field helpers; those with only byte fields, or none, pass nullptr instead. Both directions
 * return the stream position after the trailer, converted from bits to bytes.
 */
#include "protocol/ctrl/CtrlMessages.h"

#include "protocol/FieldCodec.h"

namespace Tarn::Protocol::Ctrl
{

std::uint32_t CQryVersion::Write(CBitStreamO& stream)
{
    WriteHeader(stream, kId, nullptr);
    WriteTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CQryVersion::Read(CBitStreamI& stream)
{
    ReadHeader(stream, kId, nullptr);
    ReadTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CRpyVersion::Write(CBitStreamO& stream)
{
    // WriteHeader sets this through the pointer, so the header must be written before the mask and
    // the wide fields that depend on it.
    bool midi = false;
    WriteHeader(stream, kId, &midi);
    // The 7-bit mode keeps bit 7 of every byte clear, the byte fields included.
    const std::uint32_t mask = midi ? 0x7Fu : 0xFFu;
    // With firstByte 0x85 the 7-bit mode sends 0x05 and the 8-bit mode 0x85; the top bit is
    // dropped, not carried elsewhere.
    stream.Write8(firstByte & mask);
    stream.Write8(secondByte & mask);
    WriteU16(midi, stream, firstWord);
    // This field is wider than a byte, so the mask also cuts it down to its low byte: 0x105 goes
    // out as 0x05 in either mode.
    stream.Write8(image & mask);
    stream.Write8(thirdByte & mask);
    WriteU16(midi, stream, secondWord);
    WriteU16(midi, stream, thirdWord);
    WriteU32(midi, stream, longWord);
    WriteTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CRpyVersion::Read(CBitStreamI& stream)
{
    // The mode comes from the received header here, since the wide fields have to be decoded the
    // way the sender coded them.
    MsgHeader header;
    ReadHeader(stream, kId, &header);
    firstByte = static_cast<std::uint8_t>(stream.Read8());
    secondByte = static_cast<std::uint8_t>(stream.Read8());
    firstWord = ReadU16(header.midi, stream);
    image = stream.Read8();
    thirdByte = stream.Read8();
    secondWord = ReadU16(header.midi, stream);
    thirdWord = ReadU16(header.midi, stream);
    longWord = ReadU32(header.midi, stream);
    ReadTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CQryProtocol::Write(CBitStreamO& stream)
{
    WriteHeader(stream, kId, nullptr);
    WriteTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CQryProtocol::Read(CBitStreamI& stream)
{
    ReadHeader(stream, kId, nullptr);
    ReadTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CRpyProtocol::Write(CBitStreamO& stream)
{
    WriteHeader(stream, kId, nullptr);
    // The number of pairs is known only after the loop, so the bit position of the count byte is
    // kept, a 0 holds its place and PutBits fills it in later. With protocols 0 and 7 present in
    // versions 0 and 3, the body becomes 2, 0, 0, 7, 3.
    const std::uint32_t countPos = stream.GetPos();
    stream.Write8(0);
    std::uint32_t count = 0;
    for (std::uint32_t number = 0; number < 16; ++number)
    {
        if (!present[number])
            continue;
        stream.Write8(number);
        stream.Write8(version[number]);
        ++count;
    }
    stream.PutBits(countPos, count, 8);
    WriteTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CRpyProtocol::Read(CBitStreamI& stream)
{
    ReadHeader(stream, kId, nullptr);
    // Clears what an earlier use of the object may have left, as the frame names only the
    // protocols that are present. The version entries are not cleared, so a version counts only
    // where its present flag is set.
    for (bool& flag : present)
        flag = false;
    const std::uint32_t count = stream.Read8();
    for (std::uint32_t i = 0; i < count; ++i)
    {
        // Both bytes of a pair are taken before the number is checked, so that a dropped pair does
        // not shift the ones after it. The check keeps the index inside the two arrays of 16.
        const std::uint32_t number = stream.Read8();
        const std::uint32_t value = stream.Read8();
        if (number < 16)
        {
            present[number] = true;
            version[number] = value;
        }
    }
    ReadTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CReqReboot::Write(CBitStreamO& stream)
{
    WriteHeader(stream, kId, nullptr);
    // The mask applies in both modes, so this message need not ask for the mode: an image of 0x85
    // is sent as 5.
    stream.Write8(image & 0x7Fu);
    WriteTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CReqReboot::Read(CBitStreamI& stream)
{
    ReadHeader(stream, kId, nullptr);
    image = stream.Read8();
    ReadTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CReqBoot::Write(CBitStreamO& stream)
{
    bool midi = false;
    WriteHeader(stream, kId, &midi);
    WriteU32(midi, stream, address);
    WriteTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CReqBoot::Read(CBitStreamI& stream)
{
    MsgHeader header;
    ReadHeader(stream, kId, &header);
    address = ReadU32(header.midi, stream);
    ReadTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CQryVersionSpec::Write(CBitStreamO& stream)
{
    WriteHeader(stream, kId, nullptr);
    stream.Write8(image);
    WriteTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CQryVersionSpec::Read(CBitStreamI& stream)
{
    ReadHeader(stream, kId, nullptr);
    image = stream.Read8();
    ReadTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CRpyVersionSpec::Write(CBitStreamO& stream)
{
    bool midi = false;
    WriteHeader(stream, kId, &midi);
    // The status byte comes before the two words, and Read relies on that order; only the words
    // are coded by mode.
    stream.Write8(status);
    WriteU16(midi, stream, version);
    WriteU16(midi, stream, build);
    WriteTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CRpyVersionSpec::Read(CBitStreamI& stream)
{
    MsgHeader header;
    ReadHeader(stream, kId, &header);
    status = stream.Read8();
    version = ReadU16(header.midi, stream);
    build = ReadU16(header.midi, stream);
    ReadTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CReqSetSerial::Write(CBitStreamO& stream)
{
    bool midi = false;
    WriteHeader(stream, kId, &midi);
    WriteU32(midi, stream, serial);
    WriteTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CReqSetSerial::Read(CBitStreamI& stream)
{
    MsgHeader header;
    ReadHeader(stream, kId, &header);
    serial = ReadU32(header.midi, stream);
    ReadTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CAckSetSerial::Write(CBitStreamO& stream)
{
    WriteHeader(stream, kId, nullptr);
    stream.Write8(result);
    WriteTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CAckSetSerial::Read(CBitStreamI& stream)
{
    ReadHeader(stream, kId, nullptr);
    result = stream.Read8();
    ReadTrailer(stream);
    return stream.GetPos() / 8;
}

} // namespace Tarn::Protocol::Ctrl
