#pragma once

#include <cstddef>
#include <cstdint>

namespace Tarn
{

// The CRC that guards every frame: CRC-16/CCITT-FALSE (polynomial 0x1021, register starting at
// 0xFFFF, not reflected, no final XOR), one table lookup per byte.
class CCRC16
{
public:
    // Restarts the register at 0xFFFF and runs it over count bytes.
    CCRC16& Compute(const std::uint8_t* data, std::size_t count);
    std::uint16_t GetValue() const { return m_value; }

private:
    std::uint16_t m_value = 0xFFFF;
};

} // namespace Tarn
