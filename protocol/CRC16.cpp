#include "protocol/CRC16.h"

#include <array>

namespace Tarn
{

namespace
{

constexpr std::array<std::uint16_t, 256> MakeTable()
{
    std::array<std::uint16_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i)
    {
        std::uint32_t reg = i << 8;
        for (int bit = 0; bit < 8; ++bit)
            reg = (reg & 0x8000u) != 0 ? (reg << 1) ^ 0x1021u : reg << 1;
        table[i] = static_cast<std::uint16_t>(reg);
    }
    return table;
}

// Built by the compiler, so it exists before any frame is sent or checked and is never written.
constexpr std::array<std::uint16_t, 256> kTable = MakeTable();

} // namespace

CCRC16& CCRC16::Compute(const std::uint8_t* data, std::size_t count)
{
    std::uint16_t reg = 0xFFFF;
    for (std::size_t i = 0; i < count; ++i)
        reg = static_cast<std::uint16_t>((reg << 8) ^ kTable[(reg >> 8) ^ data[i]]);
    m_value = reg;
    return *this;
}

} // namespace Tarn
