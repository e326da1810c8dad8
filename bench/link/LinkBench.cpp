// The link's own limit: one transfer out and the same transfer back, between two processes.
// "bare" is a SOCK_SEQPACKET socket pair with nothing on top; "node" is the same round trip
// through the device-node layer (a data handle with its completion queue and driver thread, and a
// device that echoes each bulk OUT transfer as a bulk IN transfer). After the runs the node's
// round-trip rate is printed as a share of the bare one, per size (the median when the runs are
// repeated).

#include "bench/support/BarePingPong.h"
#include "platform/CompletionQueue.h"
#include "platform/DeviceHandle.h"
#include "platform/linux/DeviceNodeServer.h"

#include <benchmark/benchmark.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

using BenchSupport::BarePingPong;

constexpr const char* kClass = "{CB3ED981-6125-4047-BC2A-292E370CC89A}";

class CEchoDevice : public Platform::Linux::IDeviceNodeHandler
{
public:
    std::optional<std::uint32_t> OnControl(std::uint32_t, std::span<const std::uint8_t>,
                                           std::uint32_t, std::vector<std::uint8_t>&) override
    {
        return EINVAL;
    }
    void OnBulkOut(std::span<const std::uint8_t> data) override { server.SendBulkIn(data); }

    Platform::Linux::CDeviceNodeServer server{*this};
};

void NodePingPong(benchmark::State& state)
{
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    // The device runs in a child process until the parent closes its end of `control`.
    std::string path;
    int control[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0)
    {
        state.SkipWithError("socketpair failed");
        return;
    }
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::close(control[0]);
        {
            CEchoDevice device;
            const std::string started =
                device.server.Start(kClass, "bench") == 0 ? device.server.Path() : std::string();
            if (::send(control[1], started.c_str(), started.size() + 1, MSG_NOSIGNAL) > 0)
            {
                char end;
                while (::recv(control[1], &end, 1, 0) < 0 && errno == EINTR)
                {
                }
            }
        }
        ::_exit(0);
    }
    ::close(control[1]);
    char buffer[256] = {};
    if (::recv(control[0], buffer, sizeof buffer - 1, 0) > 0)
    {
        path = buffer;
    }
    std::unique_ptr<Platform::CDeviceHandle> handle;
    Platform::CCompletionQueue queue;
    if (path.empty() ||
        Platform::CDeviceHandle::Open(path, Platform::DeviceAccess::Data, handle) != 0 ||
        queue.Associate(*handle, 1) != 0)
    {
        state.SkipWithError("no echo device");
    }
    else
    {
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
        handle.reset();
    }
    ::close(control[0]);
    ::waitpid(child, nullptr, 0);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["round_trips"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BarePingPong)->Arg(18)->Arg(1024)->Arg(49152)->UseRealTime();
BENCHMARK(NodePingPong)->Arg(18)->Arg(1024)->Arg(49152)->UseRealTime();

// Prints as usual, then the node's rate as a share of the bare one for each size.
class CRatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
        {
            // With repetitions the median comes last and stands for the size.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.error_occurred || (run.run_type != Run::RT_Iteration && !median))
            {
                continue;
            }
            const std::string name = run.run_name.str();
            const std::size_t slash = name.find('/');
            const auto found = run.counters.find("round_trips");
            if (slash != std::string::npos && found != run.counters.end())
            {
                m_rates[name.substr(slash + 1)][name.substr(0, slash)] = found->second.value;
            }
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (const auto& [size, rates] : m_rates)
        {
            const auto bare = rates.find("BarePingPong");
            const auto node = rates.find("NodePingPong");
            if (bare != rates.end() && node != rates.end() && bare->second > 0)
            {
                std::printf("node / bare at %s: %.2f\n", size.c_str(), node->second / bare->second);
            }
        }
    }

private:
    std::map<std::string, std::map<std::string, double>> m_rates;
};

} // namespace

int main(int argc, char** argv)
{
    char folder[] = "/tmp/cendra-bench-XXXXXX";
    if (!::mkdtemp(folder))
    {
        return 1;
    }
    ::setenv("HARRIK_USB_DIR", folder, 1);
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::filesystem::remove_all(folder);
    return 0;
}
