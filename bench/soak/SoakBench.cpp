// Fifty whole updates in a row in one run: one engine, one USB side and one simulated instrument
// (in this process, its delays at zero) for the whole run, the instrument power-cycled between
// updates as a musician would unplug it and plug it in again. Each update must end in "Update
// completed successfully."; the figures that must not grow are printed after updates 1, 10 and
// 50: the process's resident memory, its threads and its open file descriptors (the
// instrument's own threads and descriptors included, which come and go with each power cycle),
// and the bytes the program holds on the heap, which tells a leak from the allocator's own growth
// (the sanitizers' allocators keep far more than they hand out).
//
// Usage: bench_soak [updates]   (default 50)

#include "bench/support/BenchFolder.h"
#include "bench/support/UpdateHost.h"
#include "engine/IProgress.h"
#include "engine/UpdateEngine.h"
#include "tools/sim/SimInstrument.h"

#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <malloc.h>
#include <string>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kDone = "Update completed successfully.";
constexpr auto kPatience = std::chrono::minutes(3);

bool RunUntil(const std::function<bool()>& done)
{
    return BenchSupport::RunUntil(done, kPatience);
}

// What the window would show: the last status text and whether Update may be pressed.
class CStatus : public IProgress
{
public:
    void SetProgress(int) override {}
    void ShowMessage(const wxString& text) override { status = text.utf8_string(); }
    void SetStatusText(const wxString& text) override { status = text.utf8_string(); }
    void SetOSVersionText(const wxString&) override {}
    void EnableUpdate(bool enable) override { updateEnabled = enable; }
    void SetInstrumentInfo(const wxString&) override {}

    std::string status;
    bool updateEnabled = false;
};

struct Figures
{
    long rssKiB = 0;
    long threads = 0;
    long fds = 0;
    long heapKiB = 0;
};

Figures Measure()
{
    Figures figures;
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key)
    {
        if (key == "VmRSS:")
            status >> figures.rssKiB;
        else if (key == "Threads:")
            status >> figures.threads;
    }
    if (DIR* fds = ::opendir("/proc/self/fd"))
    {
        while (const dirent* entry = ::readdir(fds))
            figures.fds += entry->d_name[0] != '.' ? 1 : 0;
        ::closedir(fds);
        --figures.fds; // the listing's own
    }
    figures.heapKiB = static_cast<long>(::mallinfo2().uordblks / 1024);
    return figures;
}

} // namespace

int main(int argc, char** argv)
{
    const BenchSupport::CUpdateBenchStart bench("soak", argc, argv, 50);
    if (const int failure = bench.Failure())
        return failure;
    const int updates = bench.count;
    const Bytes& container = bench.container;
    Sim::CSimInstrument sim(BenchSupport::SimOptions(bench.Folder(), "SOAK", 65558),
                            [](std::string_view) {});
    if (sim.Start() != 0)
        return 3;

    CStatus window;
    BenchSupport::CHostPort host;
    CUpdateEngine engine(&window, &host.port);
    const auto size = static_cast<std::uint32_t>(container.size());
    if (!engine.ValidateResource(container.data(), size))
        return 4;

    std::printf("%d updates of a %zu-byte container in 65,558-byte frames, power-cycled between\n",
                updates, container.size());
    std::printf("%7s %10s %8s %9s %7s %9s %9s\n", "update", "seconds", "RSS KiB", "heap KiB",
                "threads", "fds", "status");
    int status = 0;
    const auto start = Clock::now();
    for (int update = 1; update <= updates; ++update)
    {
        if (!RunUntil([&] { return window.updateEnabled && !engine.IsBusy(); }))
        {
            std::fprintf(stderr, "update %d: Update never offered (%s)\n", update,
                         window.status.c_str());
            status = 5;
            break;
        }
        const bool started = engine.StartUpdate(container.data(), size);
        if (!started || !RunUntil([&] { return !engine.IsBusy(); }) || window.status != kDone)
        {
            std::fprintf(stderr, "update %d failed: %s\n", update, window.status.c_str());
            status = 6;
            break;
        }
        if (update == 1 || update == 10 || update == updates)
        {
            const Figures figures = Measure();
            std::printf("%7d %10.1f %8ld %9ld %9ld %7ld %9s\n", update,
                        std::chrono::duration<double>(Clock::now() - start).count(), figures.rssKiB,
                        figures.heapKiB, figures.threads, figures.fds, "done");
            std::fflush(stdout);
        }
        // Unplugged and plugged in again before the next one.
        window.updateEnabled = false;
        if (sim.PowerCycle() != 0)
        {
            status = 7;
            break;
        }
    }
    sim.Stop();
    return status;
}
