#pragma once

#include "protocol/BitStream.h"

#include <cstddef>
#include <cstdint>

namespace Tarn
{

// The field codec through which every message writes and reads its 16-bit, 32-bit and block
// fields. midi selects the 7-bit mode (every field packed on its own, starting at a fresh byte),
// false the plain 8-bit big-endian mode. Single bytes have no codec function: messages use
// Write8 and Read8 in both modes.

// The largest block that the 7-bit mode carries; a longer one fails the stream.
inline constexpr std::uint32_t kMaxMIDIBlock = 1024;

void WriteU16(bool midi, CBitStreamO& stream, std::uint32_t value);
void WriteU32(bool midi, CBitStreamO& stream, std::uint32_t value);
// A null block with a count above 0 fails the stream.
void WriteBlock(bool midi, CBitStreamO& stream, const std::uint8_t* data, std::uint32_t count);

std::uint16_t ReadU16(bool midi, CBitStreamI& stream);
std::uint32_t ReadU32(bool midi, CBitStreamI& stream);
// 8-bit mode: a pointer into the stream's own buffer, valid as long as the received frame. 7-bit
// mode: a pointer to one buffer of kMaxMIDIBlock bytes shared by all readers, valid until the next
// 7-bit block read. Null when the stream refused the read (the stream is then failed).
const std::uint8_t* ReadBlock(bool midi, CBitStreamI& stream, std::uint32_t count);

// The two directions of a message's field list. A message names its fields once, in wire order,
// in a member Fields(auto& codec); CFieldWriter puts them into a frame, CFieldReader takes them out
// of one, with the same calls. This pair is the one place where the directions differ:
// - U8's mask applies to writing only; a reader keeps the byte as received.
// - Reserved8 writes 0 and skips the byte when reading.
// - A count above its limit fails the written stream, and nothing of its list is written. A reader
//   of Count16 keeps that count as received and reads no entry of the list; a reader of
//   ClampedCount8 keeps the first max entries (the count becomes max) and leaves the others unread.
// - Block: a reader whose block the stream refused keeps count 0, so that a count never promises
//   bytes behind a null pointer.
// - Text: a writer sends the text up to its first 0 byte, at most maxSent bytes; a reader keeps at
//   most maxKept and always ends the text with a 0 byte.
// - IndexedBytes: a writer sends the present entries in index order; a reader starts from an empty
//   table, drops indexes beyond it, and a later pair for an index overwrites an earlier one.
// A stream that fails stays failed: the writer's frame must not be sent, the reader's message
// must not be used.
class CFieldWriter
{
public:
    // midi: the codec mode for 16-bit, 32-bit and block fields.
    CFieldWriter(CBitStreamO& stream, bool midi) : m_stream(stream), m_midi(midi) {}

    bool IsMIDI() const { return m_midi; }

    // The single fields answer the writer, so that a list of them reads as one chain.
    CFieldWriter& U8(std::uint32_t value, std::uint32_t mask = 0xFF)
    {
        m_stream.Write8(value & mask);
        return *this;
    }
    CFieldWriter& U16(std::uint32_t value)
    {
        WriteU16(m_midi, m_stream, value);
        return *this;
    }
    CFieldWriter& U32(std::uint32_t value)
    {
        WriteU32(m_midi, m_stream, value);
        return *this;
    }
    CFieldWriter& Reserved8()
    {
        m_stream.Write8(0);
        return *this;
    }
    // Each answers how many entries of its list follow.
    std::uint32_t Count16(std::uint32_t count, std::uint32_t max);
    std::uint32_t ClampedCount8(std::uint32_t count, std::uint32_t max);
    // A 32-bit count, then the block.
    void Block(std::uint32_t count, const std::uint8_t* data);
    // A 32-bit length, then the bytes.
    void Text(const char* text, std::size_t size, std::uint32_t maxSent, std::uint32_t maxKept);
    // A count byte, then (index, value) byte pairs; value only the low byte of each entry.
    void IndexedBytes(const bool* present, const std::uint32_t* values, std::uint32_t size);

private:
    bool Refuse(bool above);

    CBitStreamO& m_stream;
    bool m_midi;
};

class CFieldReader
{
public:
    CFieldReader(CBitStreamI& stream, bool midi) : m_stream(stream), m_midi(midi) {}

    bool IsMIDI() const { return m_midi; }

    template <typename T>
    CFieldReader& U8(T& value, std::uint32_t = 0xFF)
    {
        value = static_cast<T>(m_stream.Read8());
        return *this;
    }
    template <typename T>
    CFieldReader& U16(T& value)
    {
        value = ReadU16(m_midi, m_stream);
        return *this;
    }
    CFieldReader& U32(std::uint32_t& value)
    {
        value = ReadU32(m_midi, m_stream);
        return *this;
    }
    CFieldReader& Reserved8()
    {
        m_stream.Read8();
        return *this;
    }
    std::uint32_t Count16(std::uint16_t& count, std::uint32_t max);
    std::uint32_t ClampedCount8(std::uint32_t& count, std::uint32_t max);
    void Block(std::uint32_t& count, const std::uint8_t*& data);
    void Text(char* text, std::size_t size, std::uint32_t maxSent, std::uint32_t maxKept);
    void IndexedBytes(bool* present, std::uint32_t* values, std::uint32_t size);

private:
    CBitStreamI& m_stream;
    bool m_midi;
};

} // namespace Tarn
