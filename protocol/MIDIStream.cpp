/*
 * Packs and unpacks bits seven to a byte, directly in the buffer of a bit stream. Both directions
 * take the cursor and the remaining room once, at construction, and then keep their own bit count;
 * the bit stream's position is not moved here. Wider values go through the single-bit methods,
 * which hold the bounds check.
 */
#include "protocol/MIDIStream.h"

namespace Tarn
{

namespace
{

// Both arguments are in bits. A position at or past the end gives 0, where the unsigned difference
// could wrap to a huge room.
std::uint32_t BytesLeft(std::uint32_t size, std::uint32_t position)
{
    const std::uint32_t end = size / 8;
    const std::uint32_t start = position / 8;
    return end > start ? end - start : 0;
}

} // namespace

CMIDIStreamO::CMIDIStreamO(CBitStreamO& stream)
    : m_cursor(stream.GetBuffer() + stream.GetPos() / 8),
      m_room(BytesLeft(stream.GetSize(), stream.GetPos()))
{
}

void CMIDIStreamO::WriteBit(std::uint32_t bit)
{
    const std::uint32_t byte = m_bitCount / 7;
    if (byte < m_room)
    {
        const std::uint32_t mask = 0x40u >> (m_bitCount % 7);
        // Keeps the bits already packed into this byte. Bit 9, for example, goes to byte 1 at mask
        // 0x10.
        const std::uint32_t kept = m_cursor[byte] & ~mask & 0x7Fu;
        m_cursor[byte] = static_cast<std::uint8_t>(bit != 0 ? kept | mask : kept);
    }
    ++m_bitCount;
}

void CMIDIStreamO::WriteByte(std::uint32_t value)
{
    WriteBits(value, 8);
}

void CMIDIStreamO::WriteBits(std::uint32_t value, std::uint32_t n)
{
    for (std::uint32_t i = n; i > 0; --i)
        WriteBit((value >> (i - 1)) & 1u);
}

CMIDIStreamI::CMIDIStreamI(const CBitStreamI& stream)
    : m_cursor(stream.GetBuffer() + stream.GetPos() / 8),
      m_room(BytesLeft(stream.GetSize(), stream.GetPos()))
{
}

std::uint32_t CMIDIStreamI::ReadBit()
{
    const std::uint32_t byte = m_bitCount / 7;
    const std::uint32_t shift = 6 - m_bitCount % 7;
    ++m_bitCount;
    if (byte >= m_room)
        return 0;
    return (m_cursor[byte] >> shift) & 1u;
}

std::uint32_t CMIDIStreamI::ReadByte()
{
    return ReadBits(8);
}

std::uint32_t CMIDIStreamI::ReadBits(std::uint32_t n)
{
    std::uint32_t value = 0;
    for (std::uint32_t i = 0; i < n; ++i)
        value = (value << 1) | ReadBit();
    return value;
}

} // namespace Tarn
