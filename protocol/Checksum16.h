#pragma once

#include <cstddef>
#include <cstdint>

namespace Tarn
{

// The 16-bit byte sum that guards the OS image's header and sections and ends every image
// transfer: starting from seed, each byte (0 to 255) is added modulo 65,536.
std::uint16_t Checksum16(const std::uint8_t* data, std::size_t count, std::uint16_t seed);

} // namespace Tarn
