// The whole update against the simulated instrument (in this process, its restart and erase
// delays at zero), from StartUpdate to "Update completed successfully.", with the shipped-size
// container. Printed per configuration, as medians of the runs:
//   total      StartUpdate to the completion text
//   restarts   from the instrument's receipt of CReqReboot to the engine's next connection, both
//              restarts together: the device-change scans and the opening of the device
//   pause      the fixed pause after the last erase
//   erase      "Freeing space for update..." to the end of erasing
//   transfer   the instrument's receipt of the first CReqXfrBegin to its CAckXfrEnd, as MB/s
//   link       the same traffic shape on the bare device-node link: with a display, a frame of
//              the display progress's size out and its completion before each block at which the
//              percentage changes; then one frame of the block size out and one
//              acknowledgement-sized frame back; as MB/s of block payload
//   ratio      transfer / link: the share of the link's own limit that the update reaches
//
// Usage: bench_update [runs]   (default 3)

#include "bench/support/BenchFolder.h"
#include "bench/support/UpdateHost.h"
#include "engine/IProgress.h"
#include "engine/ITProtocol.h"
#include "engine/UpdateEngine.h"
#include "platform/CompletionQueue.h"
#include "platform/DeviceHandle.h"
#include "platform/linux/DeviceNodeServer.h"
#include "tools/sim/SimInstrument.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using Bytes = std::vector<std::uint8_t>;

// A CAckXfrData frame: header, 16-bit result, CRC.
constexpr std::size_t kAckFrameSize = 20;
// A display CReqProgress frame: header, four bytes, CRC. It has no reply.
constexpr std::size_t kProgressFrameSize = 22;
constexpr std::size_t kFrameOverhead = 22;
constexpr auto kPatience = std::chrono::minutes(5);

bool RunUntil(const std::function<bool()>& done)
{
    return BenchSupport::RunUntil(done, kPatience);
}

// Texts with the moment they were shown.
class CTimedProgress : public IProgress
{
public:
    void SetProgress(int percent) override { Add("Progress:" + std::to_string(percent)); }
    void ShowMessage(const wxString& text) override { Add(text.utf8_string()); }
    void SetStatusText(const wxString& text) override { Add(text.utf8_string()); }
    void SetOSVersionText(const wxString&) override {}
    void EnableUpdate(bool enable) override { Add(enable ? "Enable:1" : "Enable:0"); }
    void SetInstrumentInfo(const wxString&) override {}

    std::optional<Clock::time_point> When(const std::string& call) const
    {
        const auto found = std::find(m_calls.begin(), m_calls.end(), call);
        if (found == m_calls.end())
            return std::nullopt;
        return m_times[static_cast<std::size_t>(found - m_calls.begin())];
    }
    bool Has(const std::string& call) const { return When(call).has_value(); }

private:
    void Add(std::string call)
    {
        m_calls.push_back(std::move(call));
        m_times.push_back(Clock::now());
    }

    std::vector<std::string> m_calls;
    std::vector<Clock::time_point> m_times;
};

// The engine with the moments of its connections noted.
class CTimedEngine : public CUpdateEngine
{
public:
    using CUpdateEngine::CUpdateEngine;

    void OnConnected(std::uint16_t version, std::uint16_t build) override
    {
        connections.push_back(Clock::now());
        CUpdateEngine::OnConnected(version, build);
    }

    std::vector<Clock::time_point> connections;
};

// The simulator's lines with the moment each was printed.
class CSimLines
{
public:
    void Add(std::string_view line)
    {
        const auto now = Clock::now();
        std::lock_guard lock(m_mutex);
        m_lines.emplace_back(line);
        m_times.push_back(now);
    }
    std::optional<Clock::time_point> First(std::string_view part) const
    {
        std::lock_guard lock(m_mutex);
        for (std::size_t i = 0; i < m_lines.size(); ++i)
        {
            if (m_lines[i].find(part) != std::string::npos)
                return m_times[i];
        }
        return std::nullopt;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::vector<Clock::time_point> m_times;
};

struct UpdateFigures
{
    double total = 0;
    double restarts = 0;
    double pause = 0;
    double erase = 0;
    double transfer = 0; // seconds
};

double Between(Clock::time_point from, Clock::time_point to)
{
    return Seconds(to - from).count();
}

std::optional<UpdateFigures> RunUpdate(const std::string& folder, const Bytes& container,
                                       std::uint32_t frameSize, bool display)
{
    std::filesystem::remove_all(folder + "/usb");
    Sim::Options options = BenchSupport::SimOptions(folder, "B", frameSize);
    // The instrument's flash in memory: a file would add the file system's cost to the instrument's
    // side, which the bare link does not have.
    options.flashPath.clear();
    options.hasDisplay = display;
    CSimLines lines;
    Sim::CSimInstrument sim(options, [&lines](std::string_view line) { lines.Add(line); });
    if (sim.Start() != 0)
        return std::nullopt;

    CTimedProgress progress;
    BenchSupport::CHostPort host;
    CTimedEngine engine(&progress, &host.port);
    const auto size = static_cast<std::uint32_t>(container.size());
    if (!engine.ValidateResource(container.data(), size) ||
        !RunUntil([&] { return progress.Has("Enable:1"); }))
        return std::nullopt;

    const std::size_t connected = engine.connections.size();
    const auto start = Clock::now();
    if (!engine.StartUpdate(container.data(), size) || !RunUntil([&] { return !engine.IsBusy(); }))
        return std::nullopt;
    const auto done = progress.When("Update completed successfully.");
    const auto rebootUpdate = lines.First("CReqReboot image=4");
    const auto rebootOS = lines.First("CReqReboot image=0");
    const auto freeing = progress.When("Freeing space for update...");
    const auto erased = progress.When("Progress:50");
    const auto sending = progress.When("Sending update...");
    const auto begin = lines.First("it CReqXfrBegin");
    const auto end = lines.First("it CReqXfrEnd");
    if (!done || !rebootUpdate || !rebootOS || !freeing || !erased || !sending || !begin || !end ||
        engine.connections.size() != connected + 2)
        return std::nullopt;

    UpdateFigures figures;
    figures.total = Between(start, *done);
    figures.restarts = Between(*rebootUpdate, engine.connections[connected]) +
                       Between(*rebootOS, engine.connections[connected + 1]);
    figures.pause = Between(*erased, *sending);
    figures.erase = Between(*freeing, *erased);
    figures.transfer = Between(*begin, *end);
    return figures;
}

// The device side of the link ping-pong: every frame out but a progress-sized one is answered with
// one of the size of an acknowledgement, in this process as the simulator is.
class CAckDevice : public Platform::IDeviceNodeHandler
{
public:
    std::optional<std::uint32_t> OnControl(std::uint32_t, std::span<const std::uint8_t>,
                                           std::uint32_t, std::vector<std::uint8_t>&) override
    {
        return EINVAL;
    }
    void OnBulkOut(std::span<const std::uint8_t> frame) override
    {
        if (frame.size() != kProgressFrameSize)
            server.SendBulkIn(m_ack);
    }

    Platform::Linux::CDeviceNodeServer server{*this};

private:
    const Bytes m_ack = Bytes(kAckFrameSize, 0x11);
};

// Round trips per second of one frameSize-byte frame out and one acknowledgement back, with a
// display each after a progress-sized frame and its completion when the percentage changes.
std::optional<double> LinkRoundTrips(const std::string& folder, std::size_t frameSize,
                                     std::size_t trips, bool display)
{
    std::filesystem::remove_all(folder + "/usb");
    CAckDevice device;
    if (device.server.Start(Sim::kControlClass, "L") != 0)
        return std::nullopt;
    std::unique_ptr<Platform::CDeviceHandle> handle;
    Platform::CCompletionQueue queue;
    if (Platform::CDeviceHandle::Open(device.server.Path(), Platform::DeviceAccess::Data, handle) !=
            0 ||
        queue.Associate(*handle, 1) != 0)
        return std::nullopt;
    const Bytes out(frameSize, 0xA5);
    const Bytes progress(kProgressFrameSize, 0x5A);
    Bytes in(Platform::CDeviceHandle::kMaxTransfer);
    const auto start = Clock::now();
    std::size_t shown = 0;
    for (std::size_t trip = 0; trip < trips; ++trip)
    {
        // The percentage of the transfer, from 30 to 100, as the display is given it.
        const std::size_t percent = 30 + trip * 70 / trips;
        if (display && (trip == 0 || percent != shown) &&
            (handle->WriteAsync(progress) != 0 || queue.Get().error != 0))
            return std::nullopt;
        shown = percent;
        if (handle->ReadAsync(in) != 0 || handle->WriteAsync(out) != 0)
            return std::nullopt;
        for (int completions = 0; completions < 2; ++completions)
        {
            if (queue.Get().error != 0)
                return std::nullopt;
        }
    }
    return static_cast<double>(trips) / Between(start, Clock::now());
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const BenchSupport::CUpdateBenchStart bench("update", argc, argv, 3);
    if (const int failure = bench.Failure())
        return failure;
    const int runs = bench.count;
    const std::string& folder = bench.Folder();
    const Bytes& container = bench.container;
    const double megabytes = static_cast<double>(container.size()) / 1e6;
    std::printf("container %zu bytes, %d runs each, medians\n\n", container.size(), runs);
    std::printf("%-6s %-8s %8s %9s %7s %7s %9s %10s %9s %6s\n", "frame", "display", "total s",
                "restarts", "pause", "erase", "transfer", "MB/s", "link MB/s", "ratio");

    int status = 0;
    for (const std::uint32_t frame : {1024u, 49152u})
    {
        for (const bool display : {true, false})
        {
            std::vector<double> total, restarts, pause, erase, transfer, link;
            for (int run = 0; run < runs; ++run)
            {
                const auto figures = RunUpdate(folder, container, frame, display);
                const std::size_t blocks =
                    (container.size() + frame - kFrameOverhead - 1) / (frame - kFrameOverhead);
                const auto trips = LinkRoundTrips(folder, frame, blocks, display);
                if (!figures || !trips)
                {
                    std::fprintf(stderr, "run failed at frame %u, display %d\n", frame, display);
                    status = 3;
                    continue;
                }
                total.push_back(figures->total);
                restarts.push_back(figures->restarts);
                pause.push_back(figures->pause);
                erase.push_back(figures->erase);
                transfer.push_back(megabytes / figures->transfer);
                link.push_back(*trips * static_cast<double>(frame - kFrameOverhead) / 1e6);
            }
            if (total.empty())
                continue;
            const double transferRate = Median(transfer);
            const double linkRate = Median(link);
            std::printf("%-6u %-8s %8.2f %9.3f %7.3f %7.3f %9.2f %10.2f %9.2f %6.2f\n", frame,
                        display ? "text" : "none", Median(total), Median(restarts), Median(pause),
                        Median(erase), megabytes / transferRate, transferRate, linkRate,
                        transferRate / linkRate);
        }
    }
    return status;
}
