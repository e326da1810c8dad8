/*
 * Codes the image transfer messages to and from a bit stream, with Write and Read going through
 * the fields in the same order between header and trailer. The header yields the 7-bit mode, which
 * the helpers for words, long words and data blocks need. Two layouts, those of CRpyInfo and
 * CReqMemWrite, also depend on the version of the message's protocol, so both ends must use the
 * same version to understand each other. Data blocks travel behind their byte count, and the
 * messages hold only a pointer to the bytes. The results are stream positions in bytes, taken
 * after the trailer.
 */
#include "protocol/it/ITMessages.h"

#include "protocol/FieldCodec.h"

namespace Tarn::Protocol::IT
{

namespace
{

// A block that the stream refused must not leave a count that promises bytes behind its pointer.
void ReadCountedBlock(bool midi, CBitStreamI& stream, std::uint32_t& count,
                      const std::uint8_t*& data)
{
    // The count has to be read first, as it tells ReadBlock how many bytes to ask the stream for.
    count = ReadU32(midi, stream);
    data = ReadBlock(midi, stream, count);
    if (data == nullptr)
        count = 0;
}

} // namespace

std::uint32_t CQryInfo::Write(CBitStreamO& stream)
{
    // With no fields to code, the mode is of no interest and nullptr is passed.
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
    bool midi = false;
    WriteHeader(stream, kId, &midi);
    // From version 3 on, an entry carries extraBytes and extraValue behind its sector size. For
    // version 2 the entry ends with the sector size, and a reader that expected more would take
    // the start of the next entry for them.
    const bool extended = GetProtocol()->GetVersion() >= 3;
    for (const MemoryArea& area : areas)
    {
        WriteU16(midi, stream, area.count);
        // Keeps the loop below from indexing past kMaxEntries entries. The count has already gone
        // out by now, so the frame cannot be completed properly and the stream is marked as
        // failed; the remaining areas are still written to it. A count equal to kMaxEntries is
        // accepted, and a count of 0 writes no entries.
        if (area.count > kMaxEntries)
        {
            stream.SetFailed();
            continue;
        }
        for (std::uint32_t i = 0; i < area.count; ++i)
        {
            const MemoryEntry& entry = area.entries[i];
            WriteU32(midi, stream, entry.address);
            WriteU32(midi, stream, entry.sectors);
            WriteU32(midi, stream, entry.sectorSize);
            if (extended)
            {
                for (std::uint8_t byte : entry.extraBytes)
                    stream.Write8(byte);
                WriteU32(midi, stream, entry.extraValue);
            }
        }
    }
    WriteTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CRpyInfo::Read(CBitStreamI& stream)
{
    MsgHeader header;
    ReadHeader(stream, kId, &header);
    // This must be the same test as in Write. It uses the protocol's version and not that of the
    // header just read, so the protocol object must have the right version before the message is
    // decoded.
    const bool extended = GetProtocol()->GetVersion() >= 3;
    for (MemoryArea& area : areas)
    {
        area.count = ReadU16(header.midi, stream);
        if (area.count > kMaxEntries)
            continue;
        for (std::uint32_t i = 0; i < area.count; ++i)
        {
            MemoryEntry& entry = area.entries[i];
            entry.address = ReadU32(header.midi, stream);
            entry.sectors = ReadU32(header.midi, stream);
            entry.sectorSize = ReadU32(header.midi, stream);
            if (extended)
            {
                for (std::uint8_t& byte : entry.extraBytes)
                    byte = static_cast<std::uint8_t>(stream.Read8());
                entry.extraValue = ReadU32(header.midi, stream);
            }
        }
    }
    ReadTrailer(stream);
    return stream.GetPos() / 8;
}

// The area and entry travel as 16-bit words, the address and length as 32-bit ones. CReqMemDump
// has the same body, but CReqChecksum does not.
std::uint32_t CReqXfrBegin::Write(CBitStreamO& stream)
{
    bool midi = false;
    WriteHeader(stream, kId, &midi);
    WriteU16(midi, stream, area);
    WriteU16(midi, stream, entry);
    WriteU32(midi, stream, address);
    WriteU32(midi, stream, length);
    WriteTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CReqXfrBegin::Read(CBitStreamI& stream)
{
    MsgHeader header;
    ReadHeader(stream, kId, &header);
    area = ReadU16(header.midi, stream);
    entry = ReadU16(header.midi, stream);
    address = ReadU32(header.midi, stream);
    length = ReadU32(header.midi, stream);
    ReadTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CAckBase::Write(CBitStreamO& stream)
{
    bool midi = false;
    // Takes the id from a member, where the other messages use the constant kId, so that one body
    // can serve answers with different ids that carry nothing but a result.
    WriteHeader(stream, id, &midi);
    WriteU16(midi, stream, result);
    WriteTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CAckBase::Read(CBitStreamI& stream)
{
    MsgHeader header;
    // The id has to be set before Read too, because ReadHeader is given it just as WriteHeader is.
    ReadHeader(stream, id, &header);
    result = ReadU16(header.midi, stream);
    ReadTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CReqXfrData::Write(CBitStreamO& stream)
{
    bool midi = false;
    WriteHeader(stream, kId, &midi);
    // The count goes ahead of the block so that the reader knows its size. Write takes count bytes
    // from data, so the sender must keep that many bytes available there until Write returns.
    WriteU32(midi, stream, count);
    WriteBlock(midi, stream, data, count);
    WriteTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CReqXfrData::Read(CBitStreamI& stream)
{
    MsgHeader header;
    ReadHeader(stream, kId, &header);
    // Afterwards data is either a block of count bytes or null with a count of 0. Only the pointer
    // is stored here, so a handler that needs the bytes later should copy them.
    ReadCountedBlock(header.midi, stream, count, data);
    ReadTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CReqXfrEnd::Write(CBitStreamO& stream)
{
    bool midi = false;
    WriteHeader(stream, kId, &midi);
    // This checksum travels as 16 bits, while the one in CRpyChecksum takes 32; the two fields are
    // not interchangeable on the wire.
    WriteU16(midi, stream, checksum);
    WriteTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CReqXfrEnd::Read(CBitStreamI& stream)
{
    MsgHeader header;
    ReadHeader(stream, kId, &header);
    checksum = ReadU16(header.midi, stream);
    ReadTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CReqErase::Write(CBitStreamO& stream)
{
    bool midi = false;
    WriteHeader(stream, kId, &midi);
    WriteU16(midi, stream, area);
    WriteU16(midi, stream, entry);
    // The sector is a 32-bit field, unlike the area and entry before it, so Read must keep the
    // same widths or every later bit is misplaced.
    WriteU32(midi, stream, sector);
    WriteTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CReqErase::Read(CBitStreamI& stream)
{
    MsgHeader header;
    ReadHeader(stream, kId, &header);
    area = ReadU16(header.midi, stream);
    entry = ReadU16(header.midi, stream);
    sector = ReadU32(header.midi, stream);
    ReadTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CReqReset::Write(CBitStreamO& stream)
{
    WriteHeader(stream, kId, nullptr);
    WriteTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CReqReset::Read(CBitStreamI& stream)
{
    ReadHeader(stream, kId, nullptr);
    ReadTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CReqChecksum::Write(CBitStreamO& stream)
{
    bool midi = false;
    WriteHeader(stream, kId, &midi);
    // Area and entry are single bytes in this message, not the 16-bit words of CReqXfrBegin,
    // CReqErase and the memory requests. An entry of 2 is thus one byte here, and using WriteU16
    // would shift the address and length for the reader.
    stream.Write8(area);
    stream.Write8(entry);
    WriteU32(midi, stream, address);
    WriteU32(midi, stream, length);
    WriteTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CReqChecksum::Read(CBitStreamI& stream)
{
    MsgHeader header;
    ReadHeader(stream, kId, &header);
    area = static_cast<std::uint8_t>(stream.Read8());
    entry = static_cast<std::uint8_t>(stream.Read8());
    address = ReadU32(header.midi, stream);
    length = ReadU32(header.midi, stream);
    ReadTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CRpyChecksum::Write(CBitStreamO& stream)
{
    bool midi = false;
    WriteHeader(stream, kId, &midi);
    // The status goes out as a plain byte in front of the checksum, and the mode matters only for
    // the checksum.
    stream.Write8(status);
    WriteU32(midi, stream, checksum);
    WriteTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CRpyChecksum::Read(CBitStreamI& stream)
{
    MsgHeader header;
    ReadHeader(stream, kId, &header);
    status = static_cast<std::uint8_t>(stream.Read8());
    checksum = ReadU32(header.midi, stream);
    ReadTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CReqMemDump::Write(CBitStreamO& stream)
{
    bool midi = false;
    WriteHeader(stream, kId, &midi);
    WriteU16(midi, stream, area);
    WriteU16(midi, stream, entry);
    WriteU32(midi, stream, address);
    WriteU32(midi, stream, length);
    WriteTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CReqMemDump::Read(CBitStreamI& stream)
{
    MsgHeader header;
    ReadHeader(stream, kId, &header);
    area = ReadU16(header.midi, stream);
    entry = ReadU16(header.midi, stream);
    address = ReadU32(header.midi, stream);
    length = ReadU32(header.midi, stream);
    ReadTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CAckMemDump::Write(CBitStreamO& stream)
{
    bool midi = false;
    WriteHeader(stream, kId, &midi);
    // The result comes before the count and the data, so it can still be read when the block
    // behind it is refused.
    WriteU16(midi, stream, result);
    WriteU32(midi, stream, count);
    WriteBlock(midi, stream, data, count);
    WriteTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CAckMemDump::Read(CBitStreamI& stream)
{
    MsgHeader header;
    ReadHeader(stream, kId, &header);
    result = ReadU16(header.midi, stream);
    // A refused block sets the count to 0 but leaves the result as received, so a good result
    // alone does not prove that there is data.
    ReadCountedBlock(header.midi, stream, count, data);
    ReadTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CReqMemWrite::Write(CBitStreamO& stream)
{
    bool midi = false;
    WriteHeader(stream, kId, &midi);
    WriteU16(midi, stream, area);
    WriteU16(midi, stream, entry);
    WriteU32(midi, stream, address);
    // Version 0 sends area, entry, address, count and data; from version 1 on, extra stands
    // between address and count. Sent to a version 0 reader, extra would be taken for the count.
    if (GetProtocol()->GetVersion() >= 1)
        WriteU32(midi, stream, extra);
    WriteU32(midi, stream, count);
    WriteBlock(midi, stream, data, count);
    WriteTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CReqMemWrite::Read(CBitStreamI& stream)
{
    MsgHeader header;
    ReadHeader(stream, kId, &header);
    area = ReadU16(header.midi, stream);
    entry = ReadU16(header.midi, stream);
    address = ReadU32(header.midi, stream);
    // For version 0 nothing is read and extra keeps the value it had before. Without this test the
    // count would end up in extra and the first data bytes would be read as the count.
    if (GetProtocol()->GetVersion() >= 1)
        extra = ReadU32(header.midi, stream);
    ReadCountedBlock(header.midi, stream, count, data);
    ReadTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CAckMemWrite::Write(CBitStreamO& stream)
{
    bool midi = false;
    WriteHeader(stream, kId, &midi);
    WriteU16(midi, stream, result);
    // The value is sent whatever the result is, so the body has the same fields on success and on
    // failure, and Read needs no condition.
    WriteU32(midi, stream, value);
    WriteTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CAckMemWrite::Read(CBitStreamI& stream)
{
    MsgHeader header;
    ReadHeader(stream, kId, &header);
    result = ReadU16(header.midi, stream);
    value = ReadU32(header.midi, stream);
    ReadTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CReqUpdRefChecksum::Write(CBitStreamO& stream)
{
    WriteHeader(stream, kId, nullptr);
    WriteTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CReqUpdRefChecksum::Read(CBitStreamI& stream)
{
    ReadHeader(stream, kId, nullptr);
    ReadTrailer(stream);
    return stream.GetPos() / 8;
}

// The message is its id alone: header and trailer, with no field between them for Read to fetch.
std::uint32_t CReqIdentify::Write(CBitStreamO& stream)
{
    WriteHeader(stream, kId, nullptr);
    WriteTrailer(stream);
    return stream.GetPos() / 8;
}

std::uint32_t CReqIdentify::Read(CBitStreamI& stream)
{
    ReadHeader(stream, kId, nullptr);
    ReadTrailer(stream);
    return stream.GetPos() / 8;
}

} // namespace Tarn::Protocol::IT
