// Throughput of the byte sum and of the whole OS image check, each beside a plain read of the same
// bytes on the same machine: the ratio says how close they come to the memory's own limit.

#include "bench/support/RatioReporter.h"
#include "engine/IProgress.h"
#include "engine/UpdateEngine.h"
#include "protocol/Checksum16.h"
#include "tools/mkimage/ImageBuilder.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include <wx/init.h>

namespace
{

constexpr std::size_t kSumBytes = 4 * 1024 * 1024;

// Pseudo-random bytes that never take the value 0xFF, so that memchr for 0xFF reads them all.
const std::vector<std::uint8_t>& SumBuffer()
{
    static const std::vector<std::uint8_t> buffer = []
    {
        std::vector<std::uint8_t> b(kSumBytes);
        std::uint32_t x = 0x2545F491;
        for (std::uint8_t& v : b)
        {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            v = static_cast<std::uint8_t>(x % 255);
        }
        return b;
    }();
    return buffer;
}

const std::vector<std::uint8_t>& Container()
{
    static const std::vector<std::uint8_t> container = MkImage::BuildContainer({});
    return container;
}

// Reads every byte once in 8-byte words; the sum keeps the compiler from dropping the loads.
std::uint64_t ReadAll(const std::uint8_t* p, std::size_t n)
{
    std::uint64_t acc = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
    {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        acc += word;
    }
    for (; i < n; ++i)
        acc += p[i];
    return acc;
}

class CNullProgress : public IProgress
{
public:
    void SetProgress(int) override {}
    void ShowMessage(const wxString&) override {}
    void SetStatusText(const wxString&) override {}
    void SetOSVersionText(const wxString&) override {}
    void EnableUpdate(bool) override {}
    void SetInstrumentInfo(const wxString&) override {}
};

// Each iteration passes over all the bytes once.
template <typename Pass>
void OverBytes(benchmark::State& state, const std::vector<std::uint8_t>& bytes, Pass pass)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(pass(bytes.data(), bytes.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void Checksum16_4MiB(benchmark::State& state)
{
    OverBytes(state, SumBuffer(),
              [](const std::uint8_t* p, std::size_t n) { return Tarn::Checksum16(p, n, 0); });
}

void ReadLoop_4MiB(benchmark::State& state)
{
    OverBytes(state, SumBuffer(), ReadAll);
}

void Memchr_4MiB(benchmark::State& state)
{
    OverBytes(state, SumBuffer(),
              [](const std::uint8_t* p, std::size_t n) { return std::memchr(p, 0xFF, n); });
}

void ValidateResource_Default(benchmark::State& state)
{
    const auto& c = Container();
    CNullProgress progress;
    CUpdateEngine engine(&progress, nullptr);
    for (auto _ : state)
    {
        if (!engine.ValidateResource(c.data(), static_cast<std::uint32_t>(c.size())))
            state.SkipWithError("the default container does not validate");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.size()));
}

void ReadLoop_Container(benchmark::State& state)
{
    OverBytes(state, Container(), ReadAll);
}

} // namespace

BENCHMARK(Checksum16_4MiB)->Repetitions(5);
BENCHMARK(ReadLoop_4MiB)->Repetitions(5);
BENCHMARK(Memchr_4MiB)->Repetitions(5);
BENCHMARK(ValidateResource_Default)->Repetitions(5);
BENCHMARK(ReadLoop_Container)->Repetitions(5);

int main(int argc, char** argv)
{
    wxInitializer toolkit; // the engine is a toolkit timer
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Each measured throughput as a share of its plain read, from the median of the runs.
    BenchSupport::CRatioReporter reporter("bytes_per_second",
                                          {{"Checksum16_4MiB", "ReadLoop_4MiB"},
                                           {"Checksum16_4MiB", "Memchr_4MiB"},
                                           {"ValidateResource_Default", "ReadLoop_Container"}},
                                          1e6, "MB/s");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
