#include "protocol/CRC16.h"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace Tarn
{

namespace
{

using Table = std::array<std::uint16_t, 256>;

constexpr std::uint32_t kPolynomial = 0x11021; // x^16 + x^12 + x^5 + 1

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

// Runs the register on over count bytes.
std::uint16_t Sliced(std::uint16_t reg, const std::uint8_t* data, std::size_t count)
{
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
    return reg;
}

#if defined(__x86_64__)

// The bytes read as one polynomial, first bit highest, have the CRC (with the register starting
// at zero) B(x)·x^16 mod P(x); it depends on B only through B mod P. So a 128-bit remainder R
// stands for everything read so far, and the next 16 bytes D make it R·x^128 + D. With R split
// into 64-bit halves, R·x^128 = H·x^192 + L·x^128, and H·(x^192 mod P) + L·(x^128 mod P) is the
// same mod P and at most 79 bits wide: two carry-less multiplications fold R over D. Four
// remainders over interleaved 16-byte blocks keep the multiplier busy; they fold over 64 bytes
// (x^576, x^512) and are joined at the end. The last remainder's CRC is then that of its own 16
// bytes, which the tables finish along with the bytes after it.

// x^n mod P(x).
constexpr std::uint64_t PowerMod(unsigned n)
{
    std::uint32_t r = 1;
    for (unsigned i = 0; i < n; ++i)
    {
        r <<= 1;
        if ((r & 0x10000u) != 0)
            r ^= kPolynomial;
    }
    return r;
}

constexpr std::size_t kLanes = 4;
constexpr std::size_t kLaneBytes = 16;
constexpr std::size_t kStride = kLanes * kLaneBytes;

__attribute__((target("pclmul,ssse3"))) inline __m128i Load(const std::uint8_t* data)
{
    // The first byte becomes the highest one, as the polynomial reads it.
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data)), reverse);
}

// remainder·x^(64·k) folded: the low half of powers holds x^(64·k+64) mod P, the high half
// x^(64·k) mod P.
__attribute__((target("pclmul,ssse3"))) inline __m128i Fold(__m128i remainder, __m128i powers)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(remainder, powers, 0x01),
                         _mm_clmulepi64_si128(remainder, powers, 0x10));
}

__attribute__((target("pclmul,ssse3"))) std::uint16_t Folded(const std::uint8_t* data,
                                                             std::size_t count)
{
    const __m128i over16 = _mm_set_epi64x(static_cast<long long>(PowerMod(128)),
                                          static_cast<long long>(PowerMod(192)));
    const __m128i over64 = _mm_set_epi64x(static_cast<long long>(PowerMod(512)),
                                          static_cast<long long>(PowerMod(576)));
    // The register's start, 0xFFFF, is the same as the first 16 bits inverted with a start at
    // zero.
    const __m128i start = _mm_set_epi64x(static_cast<long long>(0xFFFF000000000000ull), 0);

    __m128i lane[kLanes];
    for (std::size_t j = 0; j < kLanes; ++j)
        lane[j] = Load(data + j * kLaneBytes);
    lane[0] = _mm_xor_si128(lane[0], start);
    std::size_t i = kStride;
    for (; i + kStride <= count; i += kStride)
    {
        for (std::size_t j = 0; j < kLanes; ++j)
            lane[j] = _mm_xor_si128(Fold(lane[j], over64), Load(data + i + j * kLaneBytes));
    }
    __m128i remainder = lane[0];
    for (std::size_t j = 1; j < kLanes; ++j)
        remainder = _mm_xor_si128(Fold(remainder, over16), lane[j]);
    for (; i + kLaneBytes <= count; i += kLaneBytes)
        remainder = _mm_xor_si128(Fold(remainder, over16), Load(data + i));

    alignas(16) std::uint8_t bytes[kLaneBytes];
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    _mm_store_si128(reinterpret_cast<__m128i*>(bytes), _mm_shuffle_epi8(remainder, reverse));
    return Sliced(Sliced(0, bytes, kLaneBytes), data + i, count - i);
}

bool HasCarrylessMultiply()
{
    static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
    return has;
}

#endif

} // namespace

CCRC16& CCRC16::Compute(const std::uint8_t* data, std::size_t count)
{
#if defined(__x86_64__)
    if (count >= kStride && HasCarrylessMultiply())
    {
        m_value = Folded(data, count);
        return *this;
    }
#endif
    m_value = Portable(data, count);
    return *this;
}

std::uint16_t CCRC16::Portable(const std::uint8_t* data, std::size_t count)
{
    return Sliced(0xFFFF, data, count);
}

std::uint16_t CCRC16::Bytewise(const std::uint8_t* data, std::size_t count)
{
    std::uint16_t reg = 0xFFFF;
    for (std::size_t i = 0; i < count; ++i)
        reg = Step(reg, data[i]);
    return reg;
}

} // namespace Tarn
