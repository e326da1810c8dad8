#include "protocol/Checksum16.h"

namespace Tarn
{

std::uint16_t Checksum16(const std::uint8_t* data, std::size_t count, std::uint16_t seed)
{
    // A 32-bit accumulator lets the compiler vectorise the loop; only its low 16 bits matter.
    std::uint32_t sum = seed;
    for (std::size_t i = 0; i < count; ++i)
        sum += data[i];
    return static_cast<std::uint16_t>(sum);
}

} // namespace Tarn
