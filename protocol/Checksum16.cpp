#include "protocol/Checksum16.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace Tarn
{

std::uint16_t Checksum16(const std::uint8_t* data, std::size_t count, std::uint16_t seed)
{
    // Only the low 16 bits of the sum matter, so wider sums of the bytes are as good.
    std::uint64_t sum = seed;
    std::size_t i = 0;
#if defined(__x86_64__)
    // Sixteen bytes per step: the sum of absolute differences from zero adds eight bytes into
    // each 64-bit half.
    const __m128i zero = _mm_setzero_si128();
    __m128i halves = zero;
    for (; i + 16 <= count; i += 16)
    {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        halves = _mm_add_epi64(halves, _mm_sad_epu8(bytes, zero));
    }
    sum += static_cast<std::uint64_t>(_mm_cvtsi128_si64(halves)) +
           static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(halves, halves)));
#endif
    for (; i < count; ++i)
        sum += data[i];
    return static_cast<std::uint16_t>(sum);
}

} // namespace Tarn
