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

CBitStreamO::CBitStreamO(std::uint8_t* buffer, std::uint32_t size) : m_size(size), m_buffer(buffer)
{
}

bool CBitStreamO::Fits(std::uint32_t position, std::uint64_t bits) const
{
    return static_cast<std::uint64_t>(position) + bits <= m_size;
}

void CBitStreamO::Write8(std::uint32_t value)
{
    if (!Fits(m_position, 8))
    {
        m_failed = true;
        m_position = m_size;
        return;
    }
    if (m_position % 8 == 0)
        m_buffer[m_position / 8] = static_cast<std::uint8_t>(value);
    else
        StoreBits(m_buffer, m_position, value, 8);
    m_position += 8;
}

void CBitStreamO::Write16(std::uint32_t value)
{
    if (!Fits(m_position, 16))
    {
        m_failed = true;
        m_position = m_size;
        return;
    }
    StoreBits(m_buffer, m_position, value, 16);
    m_position += 16;
}

void CBitStreamO::Write32(std::uint32_t value)
{
    if (!Fits(m_position, 32))
    {
        m_failed = true;
        m_position = m_size;
        return;
    }
    StoreBits(m_buffer, m_position, value, 32);
    m_position += 32;
}

void CBitStreamO::PutBits(std::uint32_t position, std::uint32_t value, std::uint32_t n)
{
    if (n < 1 || n > 32 || !Fits(position, n))
    {
        m_failed = true;
        return;
    }
    StoreBits(m_buffer, position, value, n);
}

void CBitStreamO::WriteBytes(const std::uint8_t* data, std::uint32_t count)
{
    if (!Fits(m_position, static_cast<std::uint64_t>(count) * 8))
    {
        m_failed = true;
        m_position = m_size;
        return;
    }
    if (m_position % 8 == 0)
    {
        if (count > 0)
            std::memcpy(m_buffer + m_position / 8, data, count);
        m_position += count * 8;
        return;
    }
    for (std::uint32_t i = 0; i < count; ++i)
        Write8(data[i]);
}

std::uint32_t CBitStreamO::SetPos(std::uint32_t position)
{
    const std::uint32_t previous = m_position;
    if (position > m_size)
    {
        m_failed = true;
        position = m_size;
    }
    m_position = position;
    return previous;
}

CBitStreamI::CBitStreamI(const std::uint8_t* buffer, std::uint32_t size)
    : m_size(size), m_buffer(buffer)
{
}

bool CBitStreamI::Fits(std::uint32_t position, std::uint64_t bits) const
{
    return static_cast<std::uint64_t>(position) + bits <= m_size;
}

std::uint32_t CBitStreamI::Read8()
{
    if (!Fits(m_position, 8))
    {
        m_failed = true;
        m_position = m_size;
        return 0;
    }
    const std::uint32_t value =
        m_position % 8 == 0 ? m_buffer[m_position / 8] : LoadBits(m_buffer, m_position, 8);
    m_position += 8;
    return value;
}

std::uint32_t CBitStreamI::Read16()
{
    if (!Fits(m_position, 16))
    {
        m_failed = true;
        m_position = m_size;
        return 0;
    }
    const std::uint32_t value = LoadBits(m_buffer, m_position, 16);
    m_position += 16;
    return value;
}

std::uint32_t CBitStreamI::Read32()
{
    if (!Fits(m_position, 32))
    {
        m_failed = true;
        m_position = m_size;
        return 0;
    }
    const std::uint32_t value = LoadBits(m_buffer, m_position, 32);
    m_position += 32;
    return value;
}

std::uint32_t CBitStreamI::PeekBits(std::uint32_t position, std::uint32_t n)
{
    if (n < 1 || n > 32 || !Fits(position, n))
    {
        m_failed = true;
        return 0;
    }
    return LoadBits(m_buffer, position, n);
}

const std::uint8_t* CBitStreamI::SkipBytes(std::uint32_t count)
{
    if (m_position % 8 != 0 || !Fits(m_position, static_cast<std::uint64_t>(count) * 8))
    {
        m_failed = true;
        m_position = m_size;
        return nullptr;
    }
    const std::uint8_t* bytes = m_buffer + m_position / 8;
    m_position += count * 8;
    return bytes;
}

std::uint32_t CBitStreamI::SetPos(std::uint32_t position)
{
    const std::uint32_t previous = m_position;
    if (position > m_size)
    {
        m_failed = true;
        position = m_size;
    }
    m_position = position;
    return previous;
}

} // namespace Tarn
