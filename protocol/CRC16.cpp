#include "protocol/CRC16.h"

#include <array>

namespace Tarn
{

namespace
{

using Table = std::array<std::uint16_t, 256>;

constexpr Table MakeTable()
{
    Table table{};
    for (std::uint32_t i = 0; i < 256; ++i)
    {
        std::uint32_t reg = i << 8;
        for (int bit = 0; bit < 8; ++bit)
            reg = (reg & 0x8000u) != 0 ? (reg << 1) ^ 0x1021u : reg << 1;
        table[i] = static_cast<std::uint16_t>(reg);
    }
    return table;
}

// kSlices[k][b]: what byte b does to a zero register when k zero bytes follow it. Sixteen bytes
// then take sixteen independent lookups instead of a chain of sixteen dependent ones; the tables
// (8 KiB) stay in the first-level cache.
constexpr std::size_t kSliceCount = 16;

constexpr std::array<Table, kSliceCount> MakeSlices()
{
    std::array<Table, kSliceCount> slices{};
    slices[0] = MakeTable();
    for (std::size_t k = 1; k < slices.size(); ++k)
    {
        for (std::size_t b = 0; b < 256; ++b)
        {
            const std::uint16_t previous = slices[k - 1][b];
            slices[k][b] = static_cast<std::uint16_t>((previous << 8) ^ slices[0][previous >> 8]);
        }
    }
    return slices;
}

constexpr Table kTable = MakeTable();
constexpr std::array<Table, kSliceCount> kSlices = MakeSlices();

std::uint16_t Step(std::uint16_t reg, std::uint8_t byte)
{
    return static_cast<std::uint16_t>((reg << 8) ^ kTable[(reg >> 8) ^ byte]);
}

} // namespace

CCRC16& CCRC16::Compute(const std::uint8_t* data, std::size_t count)
{
    std::uint16_t reg = 0xFFFF;
    std::size_t i = 0;
    for (; i + kSliceCount <= count; i += kSliceCount)
    {
        const std::uint8_t* p = data + i;
        std::uint16_t next = static_cast<std::uint16_t>(kSlices[15][p[0] ^ (reg >> 8)] ^
                                                        kSlices[14][p[1] ^ (reg & 0xFF)]);
        for (std::size_t k = 2; k < kSliceCount; ++k)
            next ^= kSlices[kSliceCount - 1 - k][p[k]];
        reg = next;
    }
    for (; i < count; ++i)
        reg = Step(reg, data[i]);
    m_value = reg;
    return *this;
}

std::uint16_t CCRC16::Bytewise(const std::uint8_t* data, std::size_t count)
{
    std::uint16_t reg = 0xFFFF;
    for (std::size_t i = 0; i < count; ++i)
        reg = Step(reg, data[i]);
    return reg;
}

} // namespace Tarn
