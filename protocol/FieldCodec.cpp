/*
 * Encodes and decodes the fields of a frame in two forms: plain big-endian values, or, when midi
 * is set, values packed into 7-bit groups of one byte each. A packed field is first checked by
 * MIDIStart, then goes through a 7-bit stream laid over the bit stream, and MIDIFinish pads it and
 * moves the bit stream on. CFieldWriter and CFieldReader offer matching operations, so one field
 * order can serve both directions; lengths and counts come before their data.
 */
#include "protocol/FieldCodec.h"

#include "protocol/MIDIStream.h"

#include <algorithm>
#include <cstring>

namespace Tarn
{

namespace
{

// Shared by every 7-bit block reader; the GUI thread is the only one that decodes.
std::uint8_t g_midiBlock[kMaxMIDIBlock];

// A 7-bit field starts on a byte boundary (anywhere else it would overlap its neighbours) and is
// refused as a whole when its packed bytes do not fit, like any other access past the size.
template <typename Stream>
bool MIDIStart(Stream& stream, std::uint32_t bits)
{
    // Rounds up to whole groups: 16 bits give (16 + 6) / 7 = 3 bytes, and 32 bits give 5.
    const std::uint64_t end = stream.GetPos() + 8 * ((static_cast<std::uint64_t>(bits) + 6) / 7);
    if (stream.GetPos() % 8 == 0 && end <= stream.GetSize())
        return true;
    stream.SetFailed();
    stream.SetPos(stream.GetSize());
    return false;
}

void Pad(CMIDIStreamO& midi)
{
    while (midi.GetBitCount() % 7 != 0)
        midi.WriteBit(0);
}

void Pad(CMIDIStreamI& midi)
{
    while (midi.GetBitCount() % 7 != 0)
        midi.ReadBit();
}

// Pads the field to whole 7-bit groups and moves the bit stream past it.
template <typename Stream, typename MIDIStream>
void MIDIFinish(Stream& stream, MIDIStream& midi, std::uint32_t start)
{
    // The padding must come before the byte count is taken, so that the last group is complete. A
    // block of 3 bytes has 24 bits, is padded to 28 and takes 4 bytes.
    Pad(midi);
    stream.SetPos(start + 8 * midi.GetByteCount());
}

void WriteMIDIBits(CBitStreamO& stream, std::uint32_t value, std::uint32_t n)
{
    if (!MIDIStart(stream, n))
        return;
    const std::uint32_t start = stream.GetPos();
    CMIDIStreamO midi(stream);
    midi.WriteBits(value, n);
    MIDIFinish(stream, midi, start);
}

std::uint32_t ReadMIDIBits(CBitStreamI& stream, std::uint32_t n)
{
    if (!MIDIStart(stream, n))
        return 0;
    const std::uint32_t start = stream.GetPos();
    CMIDIStreamI midi(stream);
    const std::uint32_t value = midi.ReadBits(n);
    MIDIFinish(stream, midi, start);
    return value;
}

} // namespace

void WriteU16(bool midi, CBitStreamO& stream, std::uint32_t value)
{
    // The mask hands the packer only the field's own bits; Write16 drops the higher ones itself.
    if (midi)
        WriteMIDIBits(stream, value & 0xFFFFu, 16);
    else
        stream.Write16(value);
}

void WriteU32(bool midi, CBitStreamO& stream, std::uint32_t value)
{
    if (midi)
        WriteMIDIBits(stream, value, 32);
    else
        stream.Write32(value);
}

void WriteBlock(bool midi, CBitStreamO& stream, const std::uint8_t* data, std::uint32_t count)
{
    // A null pointer is accepted only for an empty block.
    if (data == nullptr && count > 0)
    {
        stream.SetFailed();
        stream.SetPos(stream.GetSize());
        return;
    }
    if (!midi)
    {
        stream.WriteBytes(data, count);
        return;
    }
    // The reader unpacks into a buffer of this size, so a longer block could not be read back. The
    // check also comes before 8 * count, which a huge count would wrap.
    if (count > kMaxMIDIBlock)
    {
        stream.SetFailed();
        stream.SetPos(stream.GetSize());
        return;
    }
    if (!MIDIStart(stream, 8 * count))
        return;
    const std::uint32_t start = stream.GetPos();
    CMIDIStreamO packer(stream);
    for (std::uint32_t i = 0; i < count; ++i)
        packer.WriteByte(data[i]);
    MIDIFinish(stream, packer, start);
}

std::uint16_t ReadU16(bool midi, CBitStreamI& stream)
{
    return static_cast<std::uint16_t>(midi ? ReadMIDIBits(stream, 16) : stream.Read16());
}

std::uint32_t ReadU32(bool midi, CBitStreamI& stream)
{
    return midi ? ReadMIDIBits(stream, 32) : stream.Read32();
}

// Answers a pointer the caller does not own. A plain block points into the stream's buffer; a
// packed one points to g_midiBlock, which the next packed block overwrites, so its data must be
// used or copied before then.
const std::uint8_t* ReadBlock(bool midi, CBitStreamI& stream, std::uint32_t count)
{
    if (!midi)
        return stream.SkipBytes(count);
    if (count > kMaxMIDIBlock)
    {
        stream.SetFailed();
        stream.SetPos(stream.GetSize());
        return nullptr;
    }
    if (!MIDIStart(stream, 8 * count))
        return nullptr;
    const std::uint32_t start = stream.GetPos();
    CMIDIStreamI unpacker(stream);
    for (std::uint32_t i = 0; i < count; ++i)
        g_midiBlock[i] = static_cast<std::uint8_t>(unpacker.ReadByte());
    MIDIFinish(stream, unpacker, start);
    return g_midiBlock;
}

bool CFieldWriter::Refuse(bool above)
{
    if (above)
        m_stream.SetFailed();
    return above;
}

std::uint32_t CFieldWriter::Count16(std::uint32_t count, std::uint32_t max)
{
    // The count is written even when it is above max; the failure mark then makes the frame
    // unusable, and the answer 0 leaves the caller no elements to write.
    U16(count);
    return Refuse(count > max) ? 0 : count;
}

std::uint32_t CFieldWriter::ClampedCount8(std::uint32_t count, std::uint32_t max)
{
    U8(count);
    return Refuse(count > max) ? 0 : count;
}

void CFieldWriter::Block(std::uint32_t count, const std::uint8_t* data)
{
    U32(count);
    WriteBlock(m_midi, m_stream, data, count);
}

void CFieldWriter::Text(const char* text, std::size_t size, std::uint32_t maxSent, std::uint32_t)
{
    // strnlen stops at size, so text that fills its array without a terminator is not read past
    // the end.
    const auto length = std::min(static_cast<std::uint32_t>(strnlen(text, size)), maxSent);
    U32(length);
    for (std::uint32_t i = 0; i < length; ++i)
        U8(static_cast<std::uint8_t>(text[i]));
}

void CFieldWriter::IndexedBytes(const bool* present, const std::uint32_t* values,
                                std::uint32_t size)
{
    // The count goes in once the pairs are written.
    const std::uint32_t countAt = m_stream.GetPos();
    U8(0);
    std::uint32_t count = 0;
    for (std::uint32_t index = 0; index < size; ++index)
    {
        if (!present[index])
            continue;
        U8(index).U8(values[index]);
        ++count;
    }
    // Patches the count over the placeholder and leaves the position after the last pair. With
    // entries 2 and 5 present, the bytes are 2, 2, value, 5, value.
    m_stream.PutBits(countAt, count, 8);
}

std::uint32_t CFieldReader::Count16(std::uint16_t& count, std::uint32_t max)
{
    U16(count);
    // Above max, count still holds the received number while the answer is 0, so loops must run on
    // the answer.
    return count > max ? 0 : count;
}

std::uint32_t CFieldReader::ClampedCount8(std::uint32_t& count, std::uint32_t max)
{
    // Here the stored count is limited as well, and equals the answer.
    count = std::min(m_stream.Read8(), max);
    return count;
}

void CFieldReader::Block(std::uint32_t& count, const std::uint8_t*& data)
{
    U32(count);
    data = ReadBlock(m_midi, m_stream, count);
    // A refused block becomes an empty one, so a null pointer never comes with a nonzero count.
    if (data == nullptr)
        count = 0;
}

void CFieldReader::Text(char* text, std::size_t size, std::uint32_t, std::uint32_t maxKept)
{
    std::uint32_t length = 0;
    U32(length);
    length = std::min(length, maxKept);
    // Clearing the whole array first ends the text with a zero as long as maxKept is below size.
    // maxKept must not exceed size, since the loop may store that many characters.
    std::memset(text, 0, size);
    for (std::uint32_t i = 0; i < length; ++i)
        U8(text[i]);
}

void CFieldReader::IndexedBytes(bool* present, std::uint32_t* values, std::uint32_t size)
{
    std::fill(present, present + size, false);
    std::uint32_t count = 0;
    U8(count);
    for (std::uint32_t i = 0; i < count; ++i)
    {
        std::uint32_t index = 0;
        std::uint32_t value = 0;
        U8(index);
        U8(value);
        // A pair with an index out of range is read and dropped, which keeps the following pairs
        // in step. A repeated index keeps its last value, and values of absent entries are left
        // untouched.
        if (index < size)
        {
            present[index] = true;
            values[index] = value;
        }
    }
}

} // namespace Tarn
