#pragma once

#include "cli/CommandLine.h"
#include "cli/InstrumentRecord.h"
#include "cli/TerminalProgress.h"
#include "engine/IUpdateDoneSink.h"
#include "engine/UpdateEngine.h"
#include "usb/USBEvents.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>
#include <wx/event.h>
#include <wx/timer.h>

namespace Kelm::Port
{
class CPortUSB;
class CPortUSBEvent;
class CPortUSBEventEx;
} // namespace Kelm::Port

namespace Kelm::USB
{
class CFactory;
}

namespace Platform
{
class CConsoleInterrupt;
}

// One run of cendra-update's list, update or check, on the window's engine, port and factory. It
// waits for the USB manager's first scan to report every instrument present (at most as many as
// it has slots), then opens one instrument after the other through a port that binds only that
// serial number, lets the engine read its versions and, for update, carries it through the whole
// update. Everything runs on the GUI thread, driven by the factory's and the port's events and by
// what the engine tells its progress sink; Ctrl-C arrives as a thread event.
class CCommandRun : public wxEvtHandler, public IUpdateDoneSink
{
public:
    // How long the first scan may take to report every instrument present before the run goes on
    // with those reported, and how long a port may take to open its instrument.
    static constexpr int kScanLimitMs = 15000;
    static constexpr int kOpenLimitMs = 10000;
    // A second Ctrl-C within this time of a refused one stops the run during a transfer.
    static constexpr std::chrono::seconds kSecondInterrupt{3};

    // finish is called once, with the exit code, when the run is over.
    CCommandRun(const CliOptions& options, std::function<void(int)> finish);
    ~CCommandRun() override;

    // Called once the event loop runs.
    void Start();

    void OnUpdateDone() override;

private:
    enum Phase
    {
        Scanning = 0,
        Opening = 1,
        Querying = 2,
        Updating = 3,
        Failing = 4, // the engine failed; the port may yet tell that the instrument has gone
        Over = 5,
    };

    static constexpr int kScanTimerId = 1;
    static constexpr int kOpenTimerId = 2;
    static constexpr int kInterruptId = 3;
    static constexpr int kGraceTimerId = 4;
    // How long a failed update waits for the port to tell that the instrument has gone.
    static constexpr int kGoneGraceMs = 1000;

    bool CheckImage();
    void StartScan();
    void OnScanReport(Kelm::USB::CEvent& event);
    void OnScanLimit(wxTimerEvent& event);
    void ScanDone();
    // Picks the instruments to update from the options; false after ending the run.
    bool ChooseTargets();
    void OpenNext();
    void OnPortOpened(Kelm::Port::CPortUSBEvent& event);
    void OnPortAccessDenied(Kelm::Port::CPortUSBEventEx& event);
    void OnOpenLimit(wxTimerEvent& event);
    void OnPortClosedEvent(Kelm::Port::CPortUSBEvent& event);
    void OnPortClosed();
    void OnGraceOver(wxTimerEvent& event);
    // Looks at the engine once its present call has ended.
    void TakeEngineNews();
    void OnEngineNews();
    void StartUpdate();
    void EndInstrument(InstrumentRecord::Outcome outcome, const wxString& text);
    void OnInterrupt(wxThreadEvent& event);
    bool IsTransferring() const;
    bool TransferFailed() const;
    // Ends the run before any instrument is tried: the error line and its code.
    void Fail(int code, const wxString& text);
    void Finish(int code);

    CliOptions m_options;
    std::function<void(int)> m_finish;
    Phase m_phase = Scanning;
    CTerminalProgress m_progress;
    const std::uint8_t* m_image = nullptr;
    std::uint32_t m_imageSize = 0;
    std::uint32_t m_imageVersion = CUpdateEngine::kUnknown;
    std::uint32_t m_imageBuild = CUpdateEngine::kUnknown;
    bool m_driverMissing = false;
    std::size_t m_present = 0;
    std::set<int> m_reported;
    // Slots whose device another program held when it was asked for its capabilities.
    std::set<int> m_busySlots;
    std::vector<InstrumentRecord> m_instruments;
    // Indexes into m_instruments, in the order they are taken; the one at m_current is open.
    std::vector<std::size_t> m_targets;
    std::size_t m_current = 0;
    bool m_updated = false;
    bool m_newsPending = false;
    std::chrono::steady_clock::time_point m_refusedAt;
    bool m_refused = false;
    wxTimer m_scanTimer;
    wxTimer m_openTimer;
    wxTimer m_graceTimer;
    std::unique_ptr<Kelm::USB::CFactory> m_factory;
    std::unique_ptr<Kelm::Port::CPortUSB> m_port;
    std::unique_ptr<CUpdateEngine> m_engine;
    // Last, so that it goes first: its thread posts to this object.
    std::unique_ptr<Platform::CConsoleInterrupt> m_interrupt;

    wxDECLARE_EVENT_TABLE();
};
