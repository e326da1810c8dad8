#pragma once

#include "platform/DeviceHandle.h"
#include "platform/common/DeviceNodeServer.h"
#include "tools/sim/SimFlash.h"
#include "tools/sim/SimOptions.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace Sim
{

class CInstrumentPort;
class CInstrumentCtrl;
class CInstrumentIT;
class CInstrumentUI;
class CProtocolSide;
struct ReplyTurn;

// The answer to a version query for one image kind.
struct VersionAnswer
{
    bool known = false;
    std::uint16_t version = 0;
    std::uint16_t build = 0;
};

// The simulated Cendra instrument at its USB side: one device node of the generic control class
// in the device directory ($HARRIK_USB_DIR, ...), the capability answers, and the control, image
// transfer and display protocols, with the faults that its options ask for.
//
// - Start plugs it in: it loads (or seeds) its flash and comes up running the start image.
// - A restart request makes it leave (its node disappears), stay away for the restart delay and
//   come back under a fresh instance name running the asked image kind; the OS when asked for
//   one without a valid OS image in its flash comes back as the update image.
// - Stop unplugs it: it leaves at once and does not come back. Start may plug it in again.
// - PowerCycle unplugs it, waits the restart delay and plugs it in again, running the OS when its
//   flash holds a valid one, else the update image.
// - Replug unplugs it and plugs it in again at once, running the start image as Start does: a
//   cable pulled and put back.
//
// It prints one line per protocol request and what its display shows through the sink.
//
// Threads: Start, Stop and the destructor on the owner's thread; the queries from any thread.
// The sink is called on the simulator's own threads (the node's server thread and the restart
// clock), one line at a time.
class CSimInstrument final : private Platform::IDeviceNodeHandler
{
public:
    using LineSink = std::function<void(std::string_view line)>;

    // Without a sink the lines go to stdout, each flushed at once.
    explicit CSimInstrument(Options options, LineSink sink = {});
    ~CSimInstrument() override;
    CSimInstrument(const CSimInstrument&) = delete;
    CSimInstrument& operator=(const CSimInstrument&) = delete;

    // Answers 0, EALREADY when started, or the errno value of what failed (the flash file, the
    // device node); the sink has been told why.
    int Start();
    void Stop();
    // Each answers as Start.
    int PowerCycle();
    int Replug();

    // The node's path while present, else empty.
    std::string NodePath() const;
    std::uint32_t RunningImage() const { return m_image; }
    // How often it has come up since the object was made.
    unsigned Boots() const;
    // Waits until it has come up at least boots times; false when that takes longer than limit.
    bool WaitForBoot(unsigned boots, std::chrono::milliseconds limit) const;
    std::vector<std::uint8_t> ReadFlash(std::uint32_t offset, std::uint32_t count) const;
    std::optional<OsVersion> FlashOsVersion() const;
    // The OS version that it reports: the flash's, unless a fault says otherwise.
    std::optional<OsVersion> ReportedOsVersion() const;
    const Options& GetOptions() const { return m_options; }

private:
    friend class CInstrumentPort;
    friend class CInstrumentCtrl;
    friend class CInstrumentIT;
    friend class CInstrumentUI;
    friend class CProtocolSide;

    // The flash with its lock held.
    class CFlashAccess
    {
    public:
        CFlashAccess(std::mutex& mutex, CSimFlash& flash) : m_lock(mutex), m_flash(flash) {}
        CSimFlash* operator->() const { return &m_flash; }

    private:
        std::unique_lock<std::mutex> m_lock;
        CSimFlash& m_flash;
    };

    // IDeviceNodeHandler, on the server thread.
    void OnOpen() override;
    void OnClose() override;
    std::optional<std::uint32_t> OnControl(std::uint32_t code, std::span<const std::uint8_t> input,
                                           std::uint32_t maxOutput,
                                           std::vector<std::uint8_t>& output) override;
    void OnBulkOut(std::span<const std::uint8_t> data) override;

    // For the protocols, on the server thread.
    void Print(const std::string& line);
    void PrintRequest(const std::string& line);
    ReplyTurn TakeTurn(std::uint32_t protocol, std::uint32_t replyId);
    int SendFrame(std::span<const std::uint8_t> frame);
    VersionAnswer VersionOf(std::uint32_t kind) const;
    void Restart(std::uint32_t kind);
    // Waits as a slow piece of hardware would; false when the instrument is being unplugged.
    bool Pause(std::chrono::milliseconds duration);
    CFlashAccess Flash() const { return CFlashAccess(m_flashMutex, m_flash); }

    // An update transfer has been verified and committed to the flash.
    void OnUpdateWritten();

    // Plugs it in running kind (the update image when that is the OS and none is valid).
    // What PowerCycle and Replug both are: unplugs it, notes why and for how long it stays away,
    // waits that long and plugs it in again running kind.
    int ComeBackAfter(std::string_view why, std::chrono::milliseconds away, std::uint32_t kind);
    int Plug(std::uint32_t kind);
    // Comes up running kind; answers 0 or why the node could not be served.
    int Boot(std::uint32_t kind);
    // Ends the faults that last until it leaves; on the thread that makes it leave.
    void EndFaultsOfThisStart();
    void Flood();
    void RunClock();
    void HoldBusy();
    void ReleaseBusy();

    const Options m_options;
    const LineSink m_sink;
    std::mutex m_printMutex;

    mutable std::mutex m_flashMutex;
    mutable CSimFlash m_flash;
    bool m_flashOpen = false; // the flash is loaded once and kept while unplugged

    std::unique_ptr<CInstrumentPort> m_port;
    std::unique_ptr<CInstrumentCtrl> m_ctrl;
    std::unique_ptr<CInstrumentIT> m_it;
    std::unique_ptr<CInstrumentUI> m_ui;
    Platform::CDeviceNodeServer m_server;

    std::atomic<std::uint32_t> m_image{0};
    // Used on the server thread only.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> m_replyCounts;
    std::uint32_t m_bulkOuts = 0;
    bool m_requestPrinted = false;

    std::atomic<bool> m_updateWritten{false};
    std::optional<OsVersion> m_osAtStart; // set once, when the flash is first loaded
    bool m_withholding = false;           // on the thread that drives the server
    std::atomic<bool> m_flooding{false};
    std::thread m_flood; // started on the server thread, joined where it leaves

    // Guards what the clock and the queries share; m_changed signals boots and stops.
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_running = false; // plugged in (present, or away during a restart)
    bool m_stopping = false;
    bool m_present = false; // its node is there
    unsigned m_boots = 0;
    std::optional<std::pair<std::chrono::steady_clock::time_point, std::uint32_t>> m_comeback;
    std::optional<std::chrono::steady_clock::time_point> m_busyUntil;
    std::thread m_clock;

    // The other handle of the busy fault; used by the thread that boots.
    std::unique_ptr<Platform::CDeviceHandle> m_blocker;
    std::atomic<bool> m_openingBlocker{false};
};

} // namespace Sim
