#include "protocol/CRC16.h"
#include "protocol/Checksum16.h"

#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace
{

// Random bytes, the same on every run.
std::vector<std::uint8_t> RandomBytes(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<std::uint8_t> bytes(size);
    for (std::uint8_t& b : bytes)
        b = static_cast<std::uint8_t>(byte(random));
    return bytes;
}

// Runs check over every length from 0 to 300, each from three starts in the bytes.
template <typename Check>
void ForEveryShortRun(const std::vector<std::uint8_t>& bytes, Check check)
{
    for (std::size_t length = 0; length <= 300; ++length)
    {
        for (std::size_t offset : {std::size_t{0}, length % 16, std::size_t{15}})
        {
            SCOPED_TRACE(testing::Message() << "length " << length << ", offset " << offset);
            check(bytes.data() + offset, length);
        }
    }
}

TEST(CRC16, CheckValueAndEmptyInput)
{
    const char* check = "123456789";
    EXPECT_EQ(Tarn::CCRC16()
                  .Compute(reinterpret_cast<const std::uint8_t*>(check), std::strlen(check))
                  .GetValue(),
              0x29B1);
    EXPECT_EQ(Tarn::CCRC16().Compute(nullptr, 0).GetValue(), 0xFFFF);
}

TEST(CRC16, ComputeRestartsTheRegister)
{
    const std::uint8_t header[16] = {0, 0, 0, 0x12, 0, 0, 0, 7};
    Tarn::CCRC16 crc;
    crc.Compute(header, 3);
    EXPECT_EQ(crc.Compute(header, sizeof header).GetValue(), 0x47D3);
}

TEST(CRC16, BytewiseDefinitionGivesTheCheckValue)
{
    const char* check = "123456789";
    EXPECT_EQ(Tarn::CCRC16::Bytewise(reinterpret_cast<const std::uint8_t*>(check), 9), 0x29B1);
    EXPECT_EQ(Tarn::CCRC16::Bytewise(nullptr, 0), 0xFFFF);
}

// Folding with carry-less multiplication (where the processor has it) and sixteen bytes per table
// step must give what one byte at a time gives, whatever the length, the bytes and where they
// start.
TEST(CRC16, MatchesTheBytewiseDefinitionOverRandomBuffers)
{
    const std::vector<std::uint8_t> buffer = RandomBytes(65558 + 16, 20261215);
    ForEveryShortRun(buffer,
                     [](const std::uint8_t* data, std::size_t length)
                     {
                         const std::uint16_t expected = Tarn::CCRC16::Bytewise(data, length);
                         EXPECT_EQ(Tarn::CCRC16().Compute(data, length).GetValue(), expected);
                         EXPECT_EQ(Tarn::CCRC16::Portable(data, length), expected);
                     });
    for (std::size_t length : {1002u, 1024u, 49130u, 49152u, 65536u, 65558u})
    {
        SCOPED_TRACE(length);
        const std::uint16_t expected = Tarn::CCRC16::Bytewise(buffer.data() + 3, length);
        EXPECT_EQ(Tarn::CCRC16().Compute(buffer.data() + 3, length).GetValue(), expected);
        EXPECT_EQ(Tarn::CCRC16::Portable(buffer.data() + 3, length), expected);
    }
    // All ones and all zeros: the register's start must not cancel out or be lost.
    for (const std::uint8_t fill : {std::uint8_t{0xFF}, std::uint8_t{0}})
    {
        const std::vector<std::uint8_t> same(4096, fill);
        EXPECT_EQ(Tarn::CCRC16().Compute(same.data(), same.size()).GetValue(),
                  Tarn::CCRC16::Bytewise(same.data(), same.size()));
    }
}

TEST(Checksum16, SumsBytesModulo65536)
{
    const std::uint8_t blocks[] = {0xFF, 0xFF, 0x01};
    EXPECT_EQ(Tarn::Checksum16(blocks, 3, 0), 0x01FF);
    EXPECT_EQ(Tarn::Checksum16(nullptr, 0, 0x1234), 0x1234);
    // The seed plus one byte carries past 65,535.
    const std::uint8_t tail[4] = {0, 0, 0, 0xFF};
    EXPECT_EQ(Tarn::Checksum16(tail, sizeof tail, 0xFF10), 0x000F);
}

// Sixteen bytes per step must give the byte-by-byte sum, whatever the length and where the bytes
// start, and carry nothing wrong over 65,535 however long the run of large bytes.
TEST(Checksum16, MatchesTheByteByByteSumOverRandomBuffers)
{
    const auto byteByByte = [](const std::uint8_t* data, std::size_t count, std::uint16_t seed)
    {
        std::uint16_t sum = seed;
        for (std::size_t i = 0; i < count; ++i)
            sum = static_cast<std::uint16_t>(sum + data[i]);
        return sum;
    };
    const std::vector<std::uint8_t> buffer = RandomBytes(65536 + 16, 1215);
    ForEveryShortRun(
        buffer, [&](const std::uint8_t* data, std::size_t length)
        { EXPECT_EQ(Tarn::Checksum16(data, length, 0xABCD), byteByByte(data, length, 0xABCD)); });
    EXPECT_EQ(Tarn::Checksum16(buffer.data() + 1, 65536, 7),
              byteByByte(buffer.data() + 1, 65536, 7));
    const std::vector<std::uint8_t> ones(1 << 20, 0xFF);
    EXPECT_EQ(Tarn::Checksum16(ones.data(), ones.size(), 0xFFFF),
              byteByByte(ones.data(), ones.size(), 0xFFFF));
}

} // namespace
