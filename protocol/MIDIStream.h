#pragma once

#include "protocol/BitStream.h"

#include <cstdint>

namespace Tarn
{

// 7-bit packing of one message field: payload bit i lands in byte i / 7 after the cursor, at mask
// 0x40 >> (i % 7), and bit 7 of every byte written is 0. A 7-bit stream is built on a bit stream at
// a byte boundary, lives for one field and is dropped; the caller then moves the bit stream on by
// GetByteCount bytes (the field codec does all of this).
//
// Bits that would land past the end of the underlying buffer are counted but neither written nor
// read (reads give 0), so GetByteCount still tells how long the field should have been and moving
// the bit stream on by it fails that stream.

class CMIDIStreamO
{
public:
    explicit CMIDIStreamO(CBitStreamO& stream);
    virtual ~CMIDIStreamO() = default;

    void WriteBit(std::uint32_t bit);
    void WriteByte(std::uint32_t value);
    // The low n bits (1 to 32) of value, the most significant first.
    void WriteBits(std::uint32_t value, std::uint32_t n);

    std::uint32_t GetBitCount() const { return m_bitCount; }
    std::uint32_t GetByteCount() const { return m_bitCount / 7; }

private:
    std::uint32_t m_bitCount = 0;
    std::uint8_t* m_cursor;
    std::uint32_t m_room; // bytes from the cursor to the end of the buffer
};

class CMIDIStreamI
{
public:
    explicit CMIDIStreamI(const CBitStreamI& stream);
    virtual ~CMIDIStreamI() = default;

    std::uint32_t ReadBit();
    std::uint32_t ReadByte();
    // n from 1 to 32; the first bit read becomes the most significant of the result.
    std::uint32_t ReadBits(std::uint32_t n);

    std::uint32_t GetBitCount() const { return m_bitCount; }
    std::uint32_t GetByteCount() const { return m_bitCount / 7; }

private:
    std::uint32_t m_bitCount = 0;
    const std::uint8_t* m_cursor;
    std::uint32_t m_room;
};

} // namespace Tarn
