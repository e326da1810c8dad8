#pragma once

#include <cstddef>
#include <cstdint>

namespace Tarn
{

// The CRC that guards every frame: CRC-16/CCITT-FALSE (polynomial 0x1021, register starting at
// 0xFFFF, not reflected, no final XOR).
class CCRC16
{
public:
    // Restarts the register at 0xFFFF and runs it over count bytes: with carry-less
    // multiplication where the processor has it, else as Portable does.
    CCRC16& Compute(const std::uint8_t* data, std::size_t count);
    std::uint16_t GetValue() const { return m_value; }

    // The same CRC sixteen bytes per step with tables only, for processors without carry-less
    // multiplication.
    static std::uint16_t Portable(const std::uint8_t* data, std::size_t count);

    // The same CRC one table lookup per byte: the plain definition, which the others must match.
    static std::uint16_t Bytewise(const std::uint8_t* data, std::size_t count);

private:
    std::uint16_t m_value = 0xFFFF;
};

} // namespace Tarn
