#pragma once

#include "protocol/BitStream.h"

#include <cstdint>

namespace Tarn
{

// The field codec through which every message writes and reads its 16-bit, 32-bit and block
// fields. midi selects the 7-bit mode (every field packed on its own, starting at a fresh byte),
// false the plain 8-bit big-endian mode. Single bytes have no codec function: messages use
// Write8 and Read8 in both modes.

// The largest block that the 7-bit mode carries; a longer one fails the stream.
inline constexpr std::uint32_t kMaxMIDIBlock = 1024;

void WriteU16(bool midi, CBitStreamO& stream, std::uint32_t value);
void WriteU32(bool midi, CBitStreamO& stream, std::uint32_t value);
// A null block with a count above 0 fails the stream.
void WriteBlock(bool midi, CBitStreamO& stream, const std::uint8_t* data, std::uint32_t count);

std::uint16_t ReadU16(bool midi, CBitStreamI& stream);
std::uint32_t ReadU32(bool midi, CBitStreamI& stream);
// 8-bit mode: a pointer into the stream's own buffer, valid as long as the received frame. 7-bit
// mode: a pointer to one buffer of kMaxMIDIBlock bytes shared by all readers, valid until the next
// 7-bit block read. Null when the stream refused the read (the stream is then failed).
const std::uint8_t* ReadBlock(bool midi, CBitStreamI& stream, std::uint32_t count);

} // namespace Tarn
