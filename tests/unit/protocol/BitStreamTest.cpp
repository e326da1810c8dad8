#include "protocol/BitStream.h"

#include <gtest/gtest.h>
#include <vector>

using Tarn::CBitStreamI;
using Tarn::CBitStreamO;

namespace
{

using Bytes = std::vector<std::uint8_t>;

TEST(BitStreamWrite, ValuesAreBigEndianAndAdvance)
{
    Bytes buffer(7, 0);
    // Sizes and positions are counted in bits, not bytes.
    CBitStreamO stream(buffer.data(), 7 * 8);
    stream.Write8(0x19A); // only the low 8 bits count
    stream.Write16(0xABCD);
    stream.Write32(0x01020304);
    EXPECT_EQ(buffer, (Bytes{0x9A, 0xAB, 0xCD, 0x01, 0x02, 0x03, 0x04}));
    EXPECT_EQ(stream.GetPos(), 56u);
    EXPECT_FALSE(stream.HasFailed());
}

TEST(BitStreamWrite, PutBitsPatchesBehindThePositionWithoutMovingIt)
{
    Bytes buffer(20, 0xEE);
    CBitStreamO stream(buffer.data(), 20 * 8);
    for (int i = 0; i < 20; ++i)
        stream.Write8(0x11);
    // The arguments are position, value and width. The position stays at 160, so a field at the
    // front can be filled in once the rest is written.
    stream.PutBits(0, 0xCAFEF00D, 32);
    EXPECT_EQ(stream.GetPos(), 160u);
    Bytes expected(20, 0x11);
    expected[0] = 0xCA;
    expected[1] = 0xFE;
    expected[2] = 0xF0;
    expected[3] = 0x0D;
    EXPECT_EQ(buffer, expected);
}

TEST(BitStreamWrite, StraddlingFieldKeepsTheBitsAroundIt)
{
    // A 16-bit value at bit 4 covers the low nibble of byte 0, byte 1 and the high nibble of
    // byte 2; the high nibble of byte 0 and the low nibble of byte 2 keep their value.
    Bytes buffer{0xFF, 0xFF, 0xFF, 0xFF};
    CBitStreamO stream(buffer.data(), 32);
    stream.SetPos(4);
    stream.Write16(0x1234);
    EXPECT_EQ(buffer, (Bytes{0xF1, 0x23, 0x4F, 0xFF}));
    EXPECT_EQ(stream.GetPos(), 20u);

    Bytes zeros(3, 0);
    CBitStreamO other(zeros.data(), 24);
    other.PutBits(3, 0x5, 3);    // 101 at bits 3 to 5
    // The two leading zeros fill bits 6 and 7, so byte 0 stays 0001 0100 = 0x14; eight ones fill
    // byte 1 and the last two land on top of byte 2, giving 0xC0.
    other.PutBits(6, 0x3FF, 12); // 0011 1111 1111 over bits 6 to 17: three bytes
    EXPECT_EQ(zeros, (Bytes{0x14, 0xFF, 0xC0}));
}

TEST(BitStreamRead, InverseOfWriting)
{
    const Bytes buffer{0x9A, 0xAB, 0xCD, 0x01, 0x02, 0x03, 0x04, 0xF1, 0x23, 0x4F};
    CBitStreamI stream(buffer.data(), static_cast<std::uint32_t>(buffer.size() * 8));
    EXPECT_EQ(stream.Read8(), 0x9Au);
    EXPECT_EQ(stream.Read16(), 0xABCDu);
    EXPECT_EQ(stream.Read32(), 0x01020304u);
    // Bit 60 is the low nibble of byte 7: the 1 of 0xF1, then 0x23, then the 4 of 0x4F.
    EXPECT_EQ(stream.PeekBits(60, 16), 0x1234u);
    EXPECT_EQ(stream.PeekBits(0, 32), 0x9AABCD01u);
    EXPECT_EQ(stream.PeekBits(1, 3), 0x1u); // 0x9A = 1001 1010
    // 8 + 16 + 32 bits were read; the peeks added nothing.
    EXPECT_EQ(stream.GetPos(), 56u);
    stream.SetPos(60);
    EXPECT_EQ(stream.Read16(), 0x1234u);
    EXPECT_FALSE(stream.HasFailed());
}

// Every width at byte boundaries and between them, on a buffer whose bits around the field must
// stay: the field's bits one by one, most significant first, from the bit with mask 0x80.
TEST(BitStreamWrite, FieldsOfEveryWidthAtAndBetweenByteBoundaries)
{
    const std::uint32_t value = 0xC3A5965Au;
    for (const std::uint32_t position : {0u, 5u, 8u, 13u, 16u})
    {
        for (std::uint32_t n = 1; n <= 32; ++n)
        {
            Bytes buffer(8, 0x6B);
            Bytes expected = buffer;
            for (std::uint32_t bit = 0; bit < n; ++bit)
            {
                const std::uint32_t p = position + bit;
                const auto mask = static_cast<std::uint8_t>(0x80u >> (p % 8));
                if ((value >> (n - 1 - bit)) & 1u)
                    expected[p / 8] |= mask;
                else
                    expected[p / 8] &= static_cast<std::uint8_t>(~mask);
            }
            CBitStreamO out(buffer.data(), 64);
            out.PutBits(position, value, n);
            EXPECT_EQ(buffer, expected) << n << " bits at " << position;
            CBitStreamI in(buffer.data(), 64);
            const std::uint32_t low = n == 32 ? value : value & ((1u << n) - 1u);
            EXPECT_EQ(in.PeekBits(position, n), low) << n << " bits at " << position;
        }
    }
}

// Refused accesses: nothing outside the stream's bytes changes or is read, and the stream fails.
struct OverrunCase
{
    const char* name;
    std::uint32_t sizeBits;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*access)(CBitStreamO&);
};

TEST(BitStreamWrite, AccessPastTheSizeIsRefused)
{
    // The limit is the size in bits: with 60 bits, a Write32 at 32 would end at 64 and is refused
    // although the bytes exist. The far PutBits ends at 0xFFFFFFF0 + 16, which wraps to 0 in 32
    // bits, so a bounds check on that sum would let it through.
    const OverrunCase cases[] = {
        {"Write8 at the end", 64,
         [](CBitStreamO& s)
         {
             s.SetPos(64);
             s.Write8(1);
         }},
        {"Write16 over the end", 64,
         [](CBitStreamO& s)
         {
             s.SetPos(56);
             s.Write16(1);
         }},
        {"Write32 over the end", 64,
         [](CBitStreamO& s)
         {
             s.SetPos(40);
             s.Write32(1);
         }},
        {"Write32 over a bit-sized end", 60,
         [](CBitStreamO& s)
         {
             s.SetPos(32);
             s.Write32(1);
         }},
        {"PutBits over the end", 64, [](CBitStreamO& s) { s.PutBits(52, 0xFFFF, 16); }},
        {"PutBits of 0 bits", 64, [](CBitStreamO& s) { s.PutBits(0, 1, 0); }},
        {"PutBits of 33 bits", 64, [](CBitStreamO& s) { s.PutBits(0, 1, 33); }},
        {"PutBits far away", 64, [](CBitStreamO& s) { s.PutBits(0xFFFFFFF0u, 1, 16); }},
        {"bytes over the end", 64,
         [](CBitStreamO& s)
         {
             const std::uint8_t data[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
             s.WriteBytes(data, 9);
         }},
        {"SetPos past the end", 64, [](CBitStreamO& s) { s.SetPos(65); }},
    };
    for (const OverrunCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        Bytes buffer(16, 0xEE); // 8 bytes of stream between two guards of 4 bytes
        CBitStreamO stream(buffer.data() + 4, c.sizeBits);
        c.access(stream);
        EXPECT_TRUE(stream.HasFailed());
        EXPECT_LE(stream.GetPos(), c.sizeBits);
        // The whole buffer is compared, so a refused write may not store even the part that would
        // have fitted.
        EXPECT_EQ(buffer, Bytes(16, 0xEE));
    }
}

TEST(BitStreamWrite, FailedStreamRefusesFurtherWrites)
{
    Bytes buffer(4, 0);
    CBitStreamO stream(buffer.data(), 32);
    stream.Write16(0x1111);
    // It would end at bit 48 of 32. Moving to the end leaves no room for the Write8 that follows,
    // though that one would have fitted at bit 16.
    stream.Write32(0x22222222); // does not fit: refused, position at the end
    stream.Write8(0x33);
    EXPECT_TRUE(stream.HasFailed());
    EXPECT_EQ(stream.GetPos(), 32u);
    EXPECT_EQ(buffer, (Bytes{0x11, 0x11, 0, 0}));
}

TEST(BitStreamRead, ReadsPastTheSizeAnswerZero)
{
    const Bytes buffer{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // The stream covers only the middle 4 bytes.
    CBitStreamI stream(buffer.data() + 1, 32);
    EXPECT_EQ(stream.Read16(), 0xFFFFu);
    // Only 16 bits remain. The answer is 0, not the 0xFFFF that is left, and the byte behind the
    // stream stays unread.
    EXPECT_EQ(stream.Read32(), 0u);
    EXPECT_TRUE(stream.HasFailed());
    EXPECT_EQ(stream.Read8(), 0u);
    // Bits 24 to 32 are nine, one past the end; a width of 0 is refused as well.
    EXPECT_EQ(stream.PeekBits(24, 9), 0u);
    EXPECT_EQ(stream.PeekBits(0, 0), 0u);

    CBitStreamI skipper(buffer.data(), 32);
    EXPECT_EQ(skipper.SkipBytes(5), nullptr);
    EXPECT_TRUE(skipper.HasFailed());

    // One byte would fit in the 48 bits, so the refusal comes from position 4: SkipBytes returns a
    // pointer and needs a byte boundary.
    CBitStreamI unaligned(buffer.data(), 48);
    unaligned.SetPos(4);
    EXPECT_EQ(unaligned.SkipBytes(1), nullptr);
    EXPECT_TRUE(unaligned.HasFailed());
}

} // namespace
