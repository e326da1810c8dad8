/*
 * Checks how 16-bit, 32-bit and block fields are laid into a bit stream and read back, either as
 * plain big-endian bytes or packed seven payload bits to a byte with bit 7 clear. A table drives
 * the first test: each row is written, compared byte for byte, then read back from the same
 * buffer. Further tests cover block sizes around the packing boundary, the refusal of fields that
 * do not fit or exceed the 7-bit limit, and the bit packer itself. Stream positions and sizes
 * count bits, not bytes.
 */
#include "protocol/FieldCodec.h"

#include "protocol/MIDIStream.h"

#include <gtest/gtest.h>
#include <random>
#include <vector>

using namespace Tarn;

namespace
{

using Bytes = std::vector<std::uint8_t>;

enum class Field
{
    U16,
    U32,
    Block
};

// One field with its expected bytes in both modes. The 7-bit column cuts the big-endian bits into
// groups of seven and pads the last group with zeros: 0x1234 is 0001001 0001101 00, which gives 09
// 0D 00.
struct CodecCase
{
    const char* name;
    Field field;
    std::uint32_t value; // for U16 and U32
    Bytes block;         // for Block
    Bytes eightBit;
    Bytes sevenBit;
};

const CodecCase kCases[] = {
    {"16-bit 0x1234", Field::U16, 0x1234, {}, {0x12, 0x34}, {0x09, 0x0D, 0x00}},
    {"16-bit 0", Field::U16, 0, {}, {0x00, 0x00}, {0x00, 0x00, 0x00}},
    {"32-bit 0x01020304",
     Field::U32,
     0x01020304,
     {},
     {0x01, 0x02, 0x03, 0x04},
     {0x00, 0x40, 0x40, 0x30, 0x20}},
    {"32-bit 0xFFFFFFFF",
     Field::U32,
     0xFFFFFFFF,
     {},
     {0xFF, 0xFF, 0xFF, 0xFF},
     {0x7F, 0x7F, 0x7F, 0x7F, 0x78}},
    {"block 12 34 56",
     Field::Block,
     0,
     {0x12, 0x34, 0x56},
     {0x12, 0x34, 0x56},
     {0x09, 0x0D, 0x0A, 0x60}},
    {"block FF", Field::Block, 0, {0xFF}, {0xFF}, {0x7F, 0x40}},
    {"block of 7 bytes, no padding", Field::Block, 0, Bytes(7, 0xFF), Bytes(7, 0xFF),
     Bytes(8, 0x7F)},
    {"empty block", Field::Block, 0, {}, {}, {}},
};

TEST(FieldCodec, WorkedExamplesInBothModes)
{
    for (const CodecCase& c : kCases)
    {
        for (bool midi : {false, true})
        {
            SCOPED_TRACE(std::string(c.name) + (midi ? " in 7-bit mode" : " in 8-bit mode"));
            const Bytes& expected = midi ? c.sevenBit : c.eightBit;

            // A byte of 0xEE before and after the field shows that nothing else is touched.
            Bytes buffer(expected.size() + 2, 0xEE);
            CBitStreamO out(buffer.data(), static_cast<std::uint32_t>(buffer.size() * 8));
            out.SetPos(8);
            if (c.field == Field::U16)
                WriteU16(midi, out, c.value);
            else if (c.field == Field::U32)
                WriteU32(midi, out, c.value);
            else
                WriteBlock(midi, out, c.block.data(), static_cast<std::uint32_t>(c.block.size()));
            EXPECT_FALSE(out.HasFailed());
            // The position moves by whole bytes, padding included: 0x1234 in 7-bit mode takes
            // three bytes after the guard byte, so writing ends at bit 8 * 4 = 32.
            EXPECT_EQ(out.GetPos(), 8 * (expected.size() + 1));
            EXPECT_EQ(Bytes(buffer.begin() + 1, buffer.end() - 1), expected);
            EXPECT_EQ(buffer.front(), 0xEE);
            EXPECT_EQ(buffer.back(), 0xEE);

            CBitStreamI in(buffer.data(), static_cast<std::uint32_t>(buffer.size() * 8));
            in.SetPos(8);
            if (c.field == Field::U16)
                EXPECT_EQ(ReadU16(midi, in), c.value);
            else if (c.field == Field::U32)
                EXPECT_EQ(ReadU32(midi, in), c.value);
            else
            {
                const std::uint8_t* block =
                    ReadBlock(midi, in, static_cast<std::uint32_t>(c.block.size()));
                // The empty block must yield a pointer too, because null is the sign of a refused
                // read.
                ASSERT_NE(block, nullptr);
                EXPECT_EQ(Bytes(block, block + c.block.size()), c.block);
            }
            EXPECT_FALSE(in.HasFailed());
            EXPECT_EQ(in.GetPos(), 8 * (expected.size() + 1));
        }
    }
}

TEST(FieldCodec, SevenBitBlocksRoundTripWithBit7Clear)
{
    // A constant seed gives the same data on every run, so a failure can be repeated.
    std::mt19937 random(7);
    for (std::uint32_t count : {1u, 2u, 6u, 7u, 8u, 13u, 14u, 15u, 100u, kMaxMIDIBlock})
    {
        SCOPED_TRACE(count);
        Bytes data(count);
        for (std::uint8_t& byte : data)
            byte = static_cast<std::uint8_t>(random());
        // Rounds 8 * count / 7 up to whole bytes: 1 byte packs into 2, 7 bytes into exactly 8, and
        // 8 bytes into 70 / 7 = 10.
        const std::size_t packed = (8 * count + 6) / 7;
        // The buffer starts as all ones, so a clear bit 7 can only come from the writer.
        Bytes buffer(packed, 0xFF);
        CBitStreamO out(buffer.data(), static_cast<std::uint32_t>(packed * 8));
        WriteBlock(true, out, data.data(), count);
        ASSERT_FALSE(out.HasFailed());
        EXPECT_EQ(out.GetPos(), packed * 8);
        for (std::uint8_t byte : buffer)
            ASSERT_LT(byte, 0x80);

        CBitStreamI in(buffer.data(), static_cast<std::uint32_t>(packed * 8));
        const std::uint8_t* block = ReadBlock(true, in, count);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(Bytes(block, block + count), data);
        EXPECT_EQ(in.GetPos(), packed * 8);
    }
}

TEST(FieldCodec, EightBitBlockPointsIntoTheFrame)
{
    Bytes frame{0x01, 0x02, 0x03, 0x04};
    CBitStreamI in(frame.data(), 32);
    in.SetPos(8);
    const std::uint8_t* block = ReadBlock(false, in, 2);
    // In 8-bit mode the block is not copied. The pointer leads into the frame itself, so it lasts
    // only as long as the frame's storage and sees later changes to it.
    ASSERT_EQ(block, frame.data() + 1);
    frame[2] = 0x99;
    EXPECT_EQ(block[1], 0x99);
    EXPECT_EQ(in.GetPos(), 24u);
}

TEST(FieldCodec, SevenBitBlocksAboveTheLimitAreRefused)
{
    const Bytes data(kMaxMIDIBlock + 1, 0x55);
    // There is ample room for the packed block, so only the count limit can cause the refusal.
    Bytes buffer(2000, 0xEE);
    CBitStreamO out(buffer.data(), 2000 * 8);
    WriteBlock(true, out, data.data(), kMaxMIDIBlock + 1);
    EXPECT_TRUE(out.HasFailed());
    EXPECT_EQ(buffer, Bytes(2000, 0xEE));

    CBitStreamI in(buffer.data(), 2000 * 8);
    EXPECT_EQ(ReadBlock(true, in, kMaxMIDIBlock + 1), nullptr);
    EXPECT_TRUE(in.HasFailed());
}

TEST(FieldCodec, FieldsThatDoNotFitAreRefusedInBothModes)
{
    for (bool midi : {false, true})
    {
        SCOPED_TRACE(midi ? "7-bit mode" : "8-bit mode");
        // Three bytes of stream between two guard bytes: room for a 16-bit field in either mode,
        // not for a 32-bit one.
        Bytes buffer(5, 0xEE);
        CBitStreamO out(buffer.data() + 1, 3 * 8);
        WriteU32(midi, out, 0x01020304);
        EXPECT_TRUE(out.HasFailed());
        EXPECT_EQ(buffer.front(), 0xEE);
        EXPECT_EQ(buffer.back(), 0xEE);

        CBitStreamI in(buffer.data() + 1, 3 * 8);
        EXPECT_EQ(ReadU32(midi, in), 0u);
        EXPECT_TRUE(in.HasFailed());

        CBitStreamI blockIn(buffer.data() + 1, 3 * 8);
        EXPECT_EQ(ReadBlock(midi, blockIn, 3), midi ? nullptr : buffer.data() + 1);
        EXPECT_EQ(blockIn.HasFailed(), midi); // 3 bytes take 4 in 7-bit mode

        CBitStreamI huge(buffer.data() + 1, 3 * 8);
        // Eight times this count does not fit in 32 bits, so the size check has to hold even where
        // such a product would wrap.
        EXPECT_EQ(ReadBlock(false, huge, 0xFFFFFFFF), nullptr);
        EXPECT_TRUE(huge.HasFailed());

        CBitStreamO nullBlock(buffer.data() + 1, 3 * 8);
        WriteBlock(midi, nullBlock, nullptr, 1);
        EXPECT_TRUE(nullBlock.HasFailed());
        // A refused write changes nothing, not even the bytes that lie inside the stream: the
        // 32-bit field would have had room for its first three.
        EXPECT_EQ(buffer, Bytes(5, 0xEE));
    }
}

TEST(MIDIStream, SevenPayloadBitsPerByteWithBit7Cleared)
{
    Bytes buffer{0xFF, 0xFF, 0xFF};
    CBitStreamO out(buffer.data(), 24);
    out.SetPos(8);
    CMIDIStreamO packer(out);
    packer.WriteBits(0x55, 7);
    packer.WriteBit(1);
    packer.WriteBit(0);
    EXPECT_EQ(packer.GetBitCount(), 9u);
    // Nine payload bits have touched two buffer bytes. The first holds 0x55; in the second, bit 7
    // is cleared, bits 6 and 5 take 1 and 0, and the five ones below stay, which makes 0x5F.
    EXPECT_EQ(packer.GetByteCount(), 1u);
    // Bits not written keep their value; bit 7 of every byte touched is cleared.
    EXPECT_EQ(buffer, (Bytes{0xFF, 0x55, 0x5F}));

    CBitStreamI in(buffer.data(), 24);
    in.SetPos(8);
    CMIDIStreamI unpacker(in);
    EXPECT_EQ(unpacker.ReadBits(7), 0x55u);
    EXPECT_EQ(unpacker.ReadBits(2), 0x2u);
    EXPECT_EQ(unpacker.GetBitCount(), 9u);
}

TEST(MIDIStream, BitsPastTheBufferAreCountedButNotTouched)
{
    Bytes buffer{0x00, 0x00, 0xEE, 0xEE};
    CBitStreamO out(buffer.data(), 16); // the stream ends after byte 1
    out.SetPos(8);
    CMIDIStreamO packer(out);
    // Seven of the eight ones fill byte 1 as 0x7F. The eighth belongs in byte 2, outside the
    // stream, so it raises the bit count but is not stored.
    packer.WriteByte(0xFF);
    EXPECT_EQ(packer.GetBitCount(), 8u);
    EXPECT_EQ(buffer, (Bytes{0x00, 0x7F, 0xEE, 0xEE}));

    CBitStreamI in(buffer.data(), 16);
    in.SetPos(8);
    CMIDIStreamI unpacker(in);
    EXPECT_EQ(unpacker.ReadByte(), 0xFEu); // the eighth bit lies outside: 0
}

} // namespace
