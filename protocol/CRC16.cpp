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

// kSlices[k][b]: what byte b does to a zero register when k zero bytes follow it. Eight bytes then
// take eight independent lookups instead of a chain of eight dependent ones.
constexpr std::array<Table, 8> MakeSlices()
{
    std::array<Table, 8> slices{};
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

// Built by the compiler, so they exist before any frame is sent or checked and are never written.
constexpr Table kTable = MakeTable();
constexpr std::array<Table, 8> kSlices = MakeSlices();

std::uint16_t Step(std::uint16_t reg, std::uint8_t byte)
{
    return static_cast<std::uint16_t>((reg << 8) ^ kTable[(reg >> 8) ^ byte]);
}

} // namespace

CCRC16& CCRC16::Compute(const std::uint8_t* data, std::size_t count)
{
    std::uint16_t reg = 0xFFFF;
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8)
    {
        const std::uint8_t* p = data + i;
        reg = static_cast<std::uint16_t>(kSlices[7][p[0] ^ (reg >> 8)] ^
                                         kSlices[6][p[1] ^ (reg & 0xFF)] ^ kSlices[5][p[2]] ^
                                         kSlices[4][p[3]] ^ kSlices[3][p[4]] ^ kSlices[2][p[5]] ^
                                         kSlices[1][p[6]] ^ kSlices[0][p[7]]);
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
