#include "protocol/BitStream.h"

#include <cstring>

namespace Tarn
{

namespace
{

// Writes the low n bits of value at bit position p, as pieces of at most 8 bits, most significant
// first; each piece is merged into the one or two bytes it covers. The caller has checked bounds.
void StoreBits(std::uint8_t* buffer, std::uint32_t p, std::uint32_t value, std::uint32_t n)
{
    // Whole bytes at a byte boundary, as every field of a USB frame is: nothing to merge.
    if (p % 8 == 0 && n % 8 == 0)
    {
        for (std::uint8_t* target = buffer + p / 8; n > 0; ++target)
        {
            n -= 8;
            *target = static_cast<std::uint8_t>(value >> n);
        }
        return;
    }
    while (n > 0)
    {
        const std::uint32_t width = n > 8 ? 8 : n;
        n -= width;
        const std::uint32_t piece = (value >> n) & ((1u << width) - 1u);
        std::uint8_t* target = buffer + p / 8;
        const std::uint32_t offset = p % 8;
        if (offset + width <= 8)
        {
            const std::uint32_t shift = 8 - offset - width;
            const std::uint32_t mask = ((1u << width) - 1u) << shift;
            target[0] = static_cast<std::uint8_t>((target[0] & ~mask) | (piece << shift));
        }
        else
        {
            const std::uint32_t shift = 16 - offset - width;
            const std::uint32_t mask = ((1u << width) - 1u) << shift;
            const std::uint32_t merged =
                ((static_cast<std::uint32_t>(target[0]) << 8 | target[1]) & ~mask) |
                (piece << shift);
            target[0] = static_cast<std::uint8_t>(merged >> 8);
            target[1] = static_cast<std::uint8_t>(merged);
        }
        p += width;
    }
}

std::uint32_t LoadBits(const std::uint8_t* buffer, std::uint32_t p, std::uint32_t n)
{
    std::uint32_t result = 0;
    if (p % 8 == 0 && n % 8 == 0)
    {
        for (const std::uint8_t* source = buffer + p / 8; n > 0; n -= 8)
            result = result << 8 | *source++;
        return result;
    }
    while (n > 0)
    {
        const std::uint32_t width = n > 8 ? 8 : n;
        n -= width;
        const std::uint8_t* source = buffer + p / 8;
        const std::uint32_t offset = p % 8;
        std::uint32_t window = static_cast<std::uint32_t>(source[0]) << 8;
        if (offset + width > 8)
            window |= source[1];
        const std::uint32_t piece = (window >> (16 - offset - width)) & ((1u << width) - 1u);
        result = (result << width) | piece;
        p += width;
    }
    return result;
}

} // namespace

bool CBitStream::Fits(std::uint32_t position, std::uint64_t bits) const
{
    // The sum is 64 bits wide because a 32-bit one could wrap and seem to fit.
    return static_cast<std::uint64_t>(position) + bits <= m_size;
}

bool CBitStream::Advance(std::uint64_t bits)
{
    if (!Fits(m_position, bits))
    {
        Refuse();
        return false;
    }
    m_position += static_cast<std::uint32_t>(bits);
    return true;
}

void CBitStream::Refuse()
{
    m_failed = true;
    // From the end, any later sequential access of one or more bits is refused too.
    m_position = m_size;
}

bool CBitStream::FieldFits(std::uint32_t position, std::uint32_t n)
{
    if (n >= 1 && n <= 32 && Fits(position, n))
        return true;
    m_failed = true;
    return false;
}

std::uint32_t CBitStream::SetPos(std::uint32_t position)
{
    const std::uint32_t previous = m_position;
    // The size itself is a valid position: the end, where nothing more fits.
    if (position > m_size)
    {
        m_failed = true;
        position = m_size;
    }
    m_position = position;
    return previous;
}

void CBitStreamO::WriteBits(std::uint32_t value, std::uint32_t n)
{
    const std::uint32_t start = GetPos();
    if (Advance(n))
        StoreBits(m_buffer, start, value, n);
}

void CBitStreamO::PutBits(std::uint32_t position, std::uint32_t value, std::uint32_t n)
{
    if (FieldFits(position, n))
        StoreBits(m_buffer, position, value, n);
}

void CBitStreamO::WriteBytes(const std::uint8_t* data, std::uint32_t count)
{
    const std::uint32_t start = GetPos();
    // The count is widened before multiplying: 0x20000000 bytes times 8 would wrap to 0 in 32 bits
    // and pass the check.
    if (!Advance(static_cast<std::uint64_t>(count) * 8))
        return;
    if (start % 8 == 0)
    {
        // An empty block may come with a null pointer, which memcpy must not get even for zero
        // bytes.
        if (count > 0)
            std::memcpy(m_buffer + start / 8, data, count);
        return;
    }
    for (std::uint32_t i = 0; i < count; ++i)
        StoreBits(m_buffer, start + i * 8, data[i], 8);
}

std::uint32_t CBitStreamI::ReadBits(std::uint32_t n)
{
    const std::uint32_t start = GetPos();
    return Advance(n) ? LoadBits(m_buffer, start, n) : 0;
}

std::uint32_t CBitStreamI::PeekBits(std::uint32_t position, std::uint32_t n)
{
    return FieldFits(position, n) ? LoadBits(m_buffer, position, n) : 0;
}

const std::uint8_t* CBitStreamI::SkipBytes(std::uint32_t count)
{
    const std::uint32_t start = GetPos();
    // A pointer cannot name bytes that start in the middle of a byte, so there is nothing to
    // answer here.
    if (start % 8 != 0)
    {
        Refuse();
        return nullptr;
    }
    return Advance(static_cast<std::uint64_t>(count) * 8) ? m_buffer + start / 8 : nullptr;
}

} // namespace Tarn
