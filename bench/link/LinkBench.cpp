// The link's own limit: one transfer out and the same transfer back, between two processes.
// "bare" is a SOCK_SEQPACKET socket pair with nothing on top; "node" is the same round trip
// through the device-node layer (a data handle with its completion queue and driver thread, and a
// device that echoes each bulk OUT transfer as a bulk IN transfer). After the runs the node's
// round-trip rate is printed as a share of the bare one, per size (the median when the runs are
// repeated).

#include "bench/support/BarePingPong.h"
#include "bench/support/BenchFolder.h"
#include "bench/support/EchoDevice.h"
#include "bench/support/RatioReporter.h"
#include "platform/CompletionQueue.h"
#include "platform/DeviceHandle.h"
#include "platform/linux/DeviceNodeServer.h"

#include <benchmark/benchmark.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <vector>

namespace
{

using BenchSupport::BarePingPong;

void NodePingPong(benchmark::State& state)
{
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    const BenchSupport::CEchoProcess echo;
    // The handle goes before its queue, and both before the device.
    Platform::CCompletionQueue queue;
    std::unique_ptr<Platform::CDeviceHandle> handle;
    if (!echo.IsRunning() ||
        Platform::CDeviceHandle::Open(echo.Path(), Platform::DeviceAccess::Data, handle) != 0 ||
        queue.Associate(*handle, 1) != 0)
    {
        state.SkipWithError("no echo device");
        return;
    }
    std::vector<std::uint8_t> out(size, 0xA5);
    std::vector<std::uint8_t> in(Platform::CDeviceHandle::kMaxTransfer);
    for (auto _ : state)
    {
        if (handle->ReadAsync(in) != 0 || handle->WriteAsync(out) != 0)
        {
            state.SkipWithError("transfer refused");
            break;
        }
        bool read = false;
        bool written = false;
        while (!read || !written)
        {
            const Platform::Completion done = queue.Get();
            (done.kind == Platform::CompletionKind::Read ? read : written) = true;
            if (done.error != 0 || done.bytes != size)
            {
                state.SkipWithError("transfer failed");
                break;
            }
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    BenchSupport::CountRoundTrips(state);
}

BENCHMARK(BarePingPong)->Arg(18)->Arg(1024)->Arg(49152)->UseRealTime();
BENCHMARK(NodePingPong)->Arg(18)->Arg(1024)->Arg(49152)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    const BenchSupport::CBenchFolder bench("link", "");
    if (!bench.IsOk())
    {
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    // The node's rate as a share of the bare link's, for each frame size.
    BenchSupport::CRatioReporter reporter("round_trips", {{"NodePingPong", "BarePingPong"}}, 1,
                                          "trips/s");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
