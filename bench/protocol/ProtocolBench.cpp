// Throughput of the frame CRC, the byte sum and a full data frame's encoding and decoding, each
// beside a plain copy of the same number of bytes, which is the limit that these passes over
// memory can approach. Compare the bytes_per_second of each pair.
#include "protocol/CRC16.h"
#include "protocol/Checksum16.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/RecordingProtocols.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <vector>

namespace
{

constexpr std::size_t kBlock = 65536;

std::vector<std::uint8_t> Pattern(std::size_t size)
{
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return data;
}

void MemoryCopy(benchmark::State& state)
{
    const std::vector<std::uint8_t> source = Pattern(kBlock);
    std::vector<std::uint8_t> target(kBlock);
    for (auto _ : state)
    {
        std::memcpy(target.data(), source.data(), kBlock);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}
BENCHMARK(MemoryCopy);

// One pass over a block-sized pattern per iteration.
template <typename Pass>
void OverBlock(benchmark::State& state, Pass pass)
{
    const std::vector<std::uint8_t> data = Pattern(kBlock);
    for (auto _ : state)
        benchmark::DoNotOptimize(pass(data.data(), data.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}

void FrameCRC(benchmark::State& state)
{
    OverBlock(state, [](const std::uint8_t* data, std::size_t size)
              { return Tarn::CCRC16().Compute(data, size).GetValue(); });
}
BENCHMARK(FrameCRC);

// The tables sixteen bytes per step, as on processors without carry-less multiplication.
void FrameCRCPortable(benchmark::State& state)
{
    OverBlock(state, Tarn::CCRC16::Portable);
}
BENCHMARK(FrameCRCPortable);

// The plain one-byte-per-step definition, for how much the others gain.
void FrameCRCBytewise(benchmark::State& state)
{
    OverBlock(state, Tarn::CCRC16::Bytewise);
}
BENCHMARK(FrameCRCBytewise);

void ByteSum(benchmark::State& state)
{
    OverBlock(state, [](const std::uint8_t* data, std::size_t size)
              { return Tarn::Checksum16(data, size, 0); });
}
BENCHMARK(ByteSum);

// The receiving side of the data frame: the handler only looks at the block where it lies, where
// the recording would copy it.
class CDataSink : public TestSupport::ITRecording::CRecordingIT
{
public:
    using CRecordingIT::CRecordingIT;
    void OnReqXfrData(const Tarn::Protocol::IT::CReqXfrData& msg) override
    {
        benchmark::DoNotOptimize(msg.data);
        received += msg.count;
    }

    std::uint64_t received = 0;
};

// Writes a full CReqXfrData into a send buffer (header, block, length and CRC) and hands the
// frame to a port's Receive (length and CRC check, header, dispatch, decoding).
void DataFrameWriteAndRead(benchmark::State& state)
{
    const std::vector<std::uint8_t> block = Pattern(kBlock);
    constexpr std::uint32_t kFrame = kBlock + 16 + 4 + 2;
    std::vector<std::uint8_t> buffer(kFrame);
    TestSupport::CLoopbackPort port;
    CDataSink sink(&port, 4);
    for (auto _ : state)
    {
        Tarn::CBitStreamO out(buffer.data(), kFrame * 8);
        Tarn::Protocol::IT::CReqXfrData msg(&sink);
        msg.count = kBlock;
        msg.data = block.data();
        msg.Write(out);
        Tarn::CBitStreamI in(buffer.data(), kFrame * 8);
        if (port.Receive(in) != 0)
            state.SkipWithError("frame rejected");
    }
    if (sink.received != state.iterations() * kBlock)
        state.SkipWithError("blocks lost");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}
BENCHMARK(DataFrameWriteAndRead);

} // namespace
