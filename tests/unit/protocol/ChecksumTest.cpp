#include "protocol/CRC16.h"
#include "protocol/Checksum16.h"

#include <cstring>
#include <gtest/gtest.h>

namespace
{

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

TEST(Checksum16, SumsBytesModulo65536)
{
    const std::uint8_t blocks[] = {0xFF, 0xFF, 0x01};
    EXPECT_EQ(Tarn::Checksum16(blocks, 3, 0), 0x01FF);
    EXPECT_EQ(Tarn::Checksum16(nullptr, 0, 0x1234), 0x1234);
    // The seed plus one byte carries past 65,535.
    const std::uint8_t tail[4] = {0, 0, 0, 0xFF};
    EXPECT_EQ(Tarn::Checksum16(tail, sizeof tail, 0xFF10), 0x000F);
}

} // namespace
