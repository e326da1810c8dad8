/*
 * Carries out one command as a chain of events on the GUI thread. Start checks the carried image,
 * then a scan collects the connected instruments, and the chosen ones are opened one at a time,
 * queried for their versions and, for an update, sent the image. m_phase says which step is
 * running, and most handlers drop events that belong to another one. m_targets holds indexes into
 * m_instruments, and m_current is the place in m_targets. EndInstrument queues OpenNext for the
 * next target; when none is left, OpenNext prints the report and Finish hands the exit code to the
 * caller.
 */
#include "cli/CommandRun.h"

#include "app/BuildNumber.h"
#include "app/DriverVersion.h"
#include "cli/ExitCode.h"
#include "cli/Report.h"
#include "engine/ProductName.h"
#include "platform/ConsoleInterrupt.h"
#include "platform/DeviceEnumeration.h"
#include "platform/ErrorText.h"
#include "platform/KeepAwake.h"
#include "platform/Resources.h"
#include "protocol/Latin1.h"
#include "usb/DriverInterface.h"
#include "usb/Factory.h"
#include "usb/PortUSB.h"

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace
{

constexpr int kOSImageResource = 101;
// The instrument's product code and its main processor: what the window's port accepts too.
constexpr std::int32_t kProductType = 46;
constexpr std::int32_t kMainProcessorRole = 0;

// ScanDone uses it without a serial number to pick instruments out of the devices found; OpenNext
// adds the serial number to tie a port to one of them.
Kelm::USB::CDeviceFilter InstrumentFilter(const std::string& serial = {})
{
    return Kelm::USB::CDeviceFilter{{kProductType}, kMainProcessorRole, serial};
}

// False for a pipe or a file, where StartUpdate then asks for lines in place of a bar.
bool IsTerminal(std::FILE* file)
{
    return ::isatty(::fileno(file)) != 0;
}

wxString Serial(const InstrumentRecord& record)
{
    return Tarn::FromLatin1(record.serial);
}

// Adds an "s" for any count but 1: 3 and "connected instrument" give "3 connected instruments".
wxString Plural(std::size_t count, const wxString& what)
{
    return wxString::Format("%zu %s%s", count, what, count == 1 ? "" : "s");
}

} // namespace

// The three factory events share one handler, because each of them can be the report that
// completes the scan. The timers are told apart by their ids.
wxBEGIN_EVENT_TABLE(CCommandRun, wxEvtHandler)
    KELM_EVT_FACTORY_ARRIVAL(CCommandRun::OnScanReport)
    KELM_EVT_FACTORY_BUSY(CCommandRun::OnScanReport)
    KELM_EVT_FACTORY_STATUS(CCommandRun::OnScanReport)
    KELM_EVT_PORT_OPENED(CCommandRun::OnPortOpened)
    KELM_EVT_PORT_ACCESS_DENIED(CCommandRun::OnPortAccessDenied)
    KELM_EVT_PORT_CLOSED(CCommandRun::OnPortClosedEvent)
    EVT_TIMER(CCommandRun::kGraceTimerId, CCommandRun::OnGraceOver)
    EVT_TIMER(CCommandRun::kScanTimerId, CCommandRun::OnScanLimit)
    EVT_TIMER(CCommandRun::kOpenTimerId, CCommandRun::OnOpenLimit)
    EVT_THREAD(CCommandRun::kInterruptId, CCommandRun::OnInterrupt)
wxEND_EVENT_TABLE()

CCommandRun::CCommandRun(const CliOptions& options, std::function<void(int)> finish)
    : m_options(options), m_finish(std::move(finish)),
      m_progress(options.json ? stderr : stdout, CTerminalProgress::Silent),
      m_scanTimer(this, kScanTimerId), m_openTimer(this, kOpenTimerId),
      m_graceTimer(this, kGraceTimerId)
{
    m_progress.SetListener([this] { TakeEngineNews(); });
}

// Called from the progress listener and the engine's state listener. Several calls before the
// event loop's next turn lead to a single OnEngineNews, which looks at the state as it is by then.
void CCommandRun::TakeEngineNews()
{
    // The engine is in the middle of its own call: it is looked at once that has ended.
    if (!m_newsPending)
    {
        m_newsPending = true;
        CallAfter(&CCommandRun::OnEngineNews);
    }
}

// The order matters: the interrupt's callback queues events on this object, so it goes first. The
// engine was given a pointer to the port, and the port one to the factory, so each goes before
// what it points to.
CCommandRun::~CCommandRun()
{
    m_interrupt.reset();
    m_engine.reset();
    m_port.reset();
    m_factory.reset();
    Platform::SetKeepAwake(false);
}

void CCommandRun::Start()
{
    // The callback does no more than queue an event, which QueueEvent allows from any thread;
    // OnInterrupt then runs in the event loop. The handler takes ownership of the event.
    m_interrupt = std::make_unique<Platform::CConsoleInterrupt>(
        [this] { QueueEvent(new wxThreadEvent(wxEVT_THREAD, kInterruptId)); });
    // Every command that gets here needs a sound image, even list, which sends nothing. CheckImage
    // has already told the failure and finished the run.
    if (!CheckImage())
        return;
    if (m_options.command == CliOptions::Check)
    {
        Report::PrintCheck(stdout, m_imageVersion, m_imageBuild, m_imageSize, m_options.json);
        Finish(ExitSuccess);
        return;
    }
    if (m_options.command == CliOptions::Version)
    {
        std::printf(
            "cendra-update build %d, carrying %s OS %s\n", kBuildNumber, kProductName,
            static_cast<const char*>(Report::VersionText(m_imageVersion, m_imageBuild).utf8_str()));
        Finish(ExitSuccess);
        return;
    }
    // Noted here and used by ScanDone only when no instrument turns up; one that is found is
    // worked with whatever driver version is recorded.
    m_driverMissing = !CDriverVersion(ReadRecordedDriverVersion())
                           .IsAtLeast(CDriverVersion(kRequiredDriverVersion));
    StartScan();
}

// Validates with an engine of its own that has no port, so no instrument is needed. The version
// and build are read from that engine after validation has succeeded; on failure its last progress
// text gives the reason.
bool CCommandRun::CheckImage()
{
    const auto image = Platform::FindResource("BIN", kOSImageResource);
    if (!image)
    {
        Fail(ExitImageBroken,
             wxString::Format("this program carries no %s OS image", kProductName));
        return false;
    }
    m_image = image->data;
    m_imageSize = static_cast<std::uint32_t>(image->size);
    CTerminalProgress silent(stderr, CTerminalProgress::Silent);
    CUpdateEngine checker(&silent, nullptr);
    if (!checker.ValidateResource(m_image, m_imageSize))
    {
        Fail(ExitImageBroken, "the carried OS image is broken: " + silent.GetLastText());
        return false;
    }
    m_imageVersion = checker.GetImageVersion();
    m_imageBuild = checker.GetImageBuild();
    return true;
}

void CCommandRun::StartScan()
{
    std::vector<std::string> paths;
    const int error = Platform::EnumerateDevices(
        Kelm::USB::ClassGuid(Kelm::USB::InterfaceClass::GenericControl), paths);
    if (error != 0)
    {
        Fail(ExitNoInstrument, "cannot look for instruments: " +
                                   wxString::FromUTF8(Platform::SystemErrorText(error)));
        return;
    }
    // Counts every device with this interface, instruments or not, as OnScanReport waits for a
    // report from each. The phase is set before the factory is made, because reports that arrive
    // outside Scanning are dropped.
    m_present = paths.size();
    m_phase = Scanning;
    m_factory = std::make_unique<Kelm::USB::CFactory>(this, wxID_ANY);
    // With no device there is no report to wait for, so the scan is ended from the event loop at
    // once and not by the time limit.
    if (m_present == 0)
    {
        CallAfter(&CCommandRun::ScanDone);
        return;
    }
    // Ends the scan if some device never reports.
    m_scanTimer.StartOnce(kScanLimitMs);
}

void CCommandRun::OnScanReport(Kelm::USB::CEvent& event)
{
    if (m_phase != Scanning)
        return;
    // The set counts a slot once however often it reports, so repeated events from one device
    // cannot end the scan before the others have answered.
    if (event.GetSlot() != Kelm::USB::kNoSlot)
    {
        m_reported.insert(event.GetSlot());
        if (event.GetEventType() == Kelm::USB::EVT_FACTORY_BUSY)
            m_busySlots.insert(event.GetSlot());
    }
    // Devices beyond the number of slots cannot report. With 6 present and 4 slots, 4 reports are
    // enough; waiting for 6 would use up the whole time limit.
    const std::size_t expected =
        std::min<std::size_t>(m_present, m_factory->GetManager()->GetSlotCount());
    if (m_reported.size() >= expected)
        ScanDone();
}

void CCommandRun::OnScanLimit(wxTimerEvent&)
{
    if (m_phase == Scanning)
        ScanDone();
}

// Reached from the last report, the time limit or the queued call for an empty bus. The first to
// come moves the phase on, and the others then return here.
void CCommandRun::ScanDone()
{
    if (m_phase != Scanning)
        return;
    m_scanTimer.Stop();
    m_phase = Opening;
    const Kelm::USB::CUSBMan& manager = *m_factory->GetManager();
    for (int slot = 0; slot < manager.GetSlotCount(); ++slot)
    {
        const Kelm::USB::CDeviceCapabilities* caps = manager.GetCaps(slot);
        if (!manager.IsSlotUsed(slot) || caps == nullptr)
            continue;
        // A busy device answered nothing: it may be any instrument.
        if (!caps->busy && m_busySlots.count(slot) == 0 && !caps->Matches(InstrumentFilter()))
            continue;
        // A busy record keeps its default serial number and versions, since nothing could be read
        // from the device. Code that uses the serial number has to look at busy first.
        InstrumentRecord record;
        record.slot = slot;
        record.busy = caps->busy || m_busySlots.count(slot) != 0;
        if (!record.busy)
        {
            record.serial = caps->serialNumber;
            record.product = Tarn::FromLatin1(caps->product);
            record.imageKind = caps->imageKind;
            record.hardwareVersion = caps->hardwareVersion;
            record.osVersion = caps->osVersion;
            record.osBuild = caps->osBuild;
        }
        else
            record.outcome = InstrumentRecord::Busy;
        m_instruments.push_back(record);
    }
    if (m_instruments.empty())
    {
        if (m_driverMissing)
            Fail(ExitDriverMissing,
                 wxString::Format("no %s found, and the USB driver is missing or older than %s: "
                                  "start %s OS Update once to install it",
                                  kProductName, kRequiredDriverVersion, kProductName));
        else
            Fail(ExitNoInstrument, wxString::Format("no %s is connected", kProductName));
        return;
    }
    // List opens each free instrument to ask for its versions. Busy ones are not targets but still
    // appear in the list, which is printed from m_instruments. If all are busy, OpenNext finds no
    // target and prints straight away.
    if (m_options.command == CliOptions::List)
    {
        for (std::size_t i = 0; i < m_instruments.size(); ++i)
            if (!m_instruments[i].busy)
                m_targets.push_back(i);
    }
    else if (!ChooseTargets())
        return;
    m_current = 0;
    // Held over the whole series of updates; Finish and the destructor let go of it.
    if (m_options.command == CliOptions::Update)
        Platform::SetKeepAwake(true);
    OpenNext();
}

// Fills m_targets and answers true, or tells the reason through Fail and answers false, after
// which the caller must stop. A given serial number is settled first, then the case of no free
// instrument, then an unclear choice.
bool CCommandRun::ChooseTargets()
{
    const std::size_t busy = static_cast<std::size_t>(
        std::count_if(m_instruments.begin(), m_instruments.end(),
                      [](const InstrumentRecord& record) { return record.busy; }));
    const std::size_t free = m_instruments.size() - busy;
    wxString serials;
    // Lists the free instruments alone, as the serial number of a busy one is not known.
    for (const InstrumentRecord& record : m_instruments)
        if (!record.busy)
            serials += (serials.empty() ? "" : ", ") + Serial(record);
    if (!m_options.serial.empty())
    {
        for (std::size_t i = 0; i < m_instruments.size(); ++i)
            if (!m_instruments[i].busy && m_instruments[i].serial == m_options.serial)
                m_targets.push_back(i);
        if (!m_targets.empty())
            return true;
        const wxString wanted = wxString::FromUTF8(m_options.serial);
        // The wanted instrument may be one of the busy ones, so as long as there are any it cannot
        // be called unconnected.
        if (busy > 0)
            Fail(ExitBusy,
                 wxString::Format("no free %s with serial %s: %s in use by another program",
                                  kProductName, wanted,
                                  busy == 1 ? wxString("1 connected instrument is")
                                            : Plural(busy, "connected instrument") + " are"));
        else
            Fail(ExitNoInstrument,
                 wxString::Format("no %s with serial %s is connected (connected: %s)", kProductName,
                                  wanted, serials));
        return false;
    }
    // Holds for --all as well: with nothing free the run ends here, without a table of results.
    if (free == 0)
    {
        Fail(ExitBusy, wxString::Format("the %s is in use by another program: close it (%s OS "
                                        "Update, say) and try again",
                                        kProductName, kProductName));
        return false;
    }
    // Busy instruments count too. With A free and another in use, the user may mean either, so the
    // run is refused with "(A, and 1 in use)" in its message.
    if (!m_options.all && m_instruments.size() > 1)
    {
        Fail(ExitUsage,
             wxString::Format("%s are connected (%s%s): name one with --serial S, or update each "
                              "with --all",
                              Plural(m_instruments.size(), kProductName), serials,
                              busy > 0 ? wxString::Format(", and %zu in use", busy) : wxString()));
        return false;
    }
    // Without --all there is exactly one instrument by now, and it is free.
    for (std::size_t i = 0; i < m_instruments.size(); ++i)
        if (!m_instruments[i].busy)
            m_targets.push_back(i);
    // With --all the busy ones are reported among the results.
    if (m_options.all)
        for (std::size_t i = 0; i < m_instruments.size(); ++i)
            if (m_instruments[i].busy)
                m_targets.push_back(i);
    return true;
}

// Takes up the next target, or ends the run when there is none. It destroys the last engine and
// port, so EndInstrument queues it and never calls it from inside one of their callbacks.
void CCommandRun::OpenNext()
{
    m_engine.reset();
    m_port.reset();
    m_progress.SetPrefix(wxString());
    // Busy targets are passed over here but stay in m_targets, so that they count in the results
    // below.
    while (m_current < m_targets.size() && m_instruments[m_targets[m_current]].busy)
        ++m_current;
    if (m_current == m_targets.size())
    {
        int code = ExitSuccess;
        std::vector<InstrumentRecord> tried;
        for (const std::size_t index : m_targets)
            tried.push_back(m_instruments[index]);
        // A failure outweighs a busy instrument in either order. Busy, Updated, Failed gives
        // ExitBusy, ExitBusy, ExitUpdateFailed; with Failed first, a later Busy changes nothing.
        for (const InstrumentRecord& record : tried)
            if (record.outcome == InstrumentRecord::Failed)
                code = ExitUpdateFailed;
            else if (record.outcome == InstrumentRecord::Busy && code == ExitSuccess)
                code = ExitBusy;
        // The number handed to PrintList is that of the devices that found no slot: 6 present and
        // 4 slots give 2, while 3 present give 0. The minimum keeps it from going below zero.
        if (m_options.command == CliOptions::List)
            Report::PrintList(
                stdout, m_instruments,
                static_cast<int>(m_present) -
                    std::min(static_cast<int>(m_present), m_factory->GetManager()->GetSlotCount()),
                m_options.json);
        else
            Report::PrintUpdates(stdout, tried, m_imageVersion, m_imageBuild, code, m_options.json);
        // A list ends with success even if the versions of some instrument could not be read.
        Finish(m_options.command == CliOptions::List ? ExitSuccess : code);
        return;
    }
    InstrumentRecord& record = m_instruments[m_targets[m_current]];
    m_phase = Opening;
    // Left over from the last instrument, a true value would make OnEngineNews take the first news
    // of this update for its end.
    m_updated = false;
    m_progress.Reset();
    // The texts of the version queries are kept, not shown: an update shows its own from its
    // start, and a failure before it is told once.
    m_progress.SetMode(CTerminalProgress::Silent);
    if (m_targets.size() > 1 && m_options.command == CliOptions::Update)
        m_progress.SetPrefix(Serial(record) + ": ");
    // Started before the port is made, so that whatever the port reports finds the timer running
    // and can stop it.
    m_openTimer.StartOnce(kOpenLimitMs);
    // A port of its own for each instrument, which binds that serial number alone: the engine
    // then follows it through its restarts.
    m_port = std::make_unique<Kelm::Port::CPortUSB>(m_factory.get(),
                                                    InstrumentFilter(record.serial), this, false);
}

void CCommandRun::OnPortOpened(Kelm::Port::CPortUSBEvent&)
{
    // The port opens again after each restart: the engine takes those up itself.
    if (m_phase != Opening)
        return;
    m_openTimer.Stop();
    m_phase = Querying;
    m_engine = std::make_unique<CUpdateEngine>(&m_progress, m_port.get());
    m_engine->SetDoneSink(this);
    m_engine->SetStateListener([this](CUpdateEngine::EngineState) { TakeEngineNews(); });
    // CheckImage used an engine of its own, which is gone, so this one has to be given the image
    // as well.
    m_engine->ValidateResource(m_image, m_imageSize);
}

// Before the update the instrument is simply in use. During it, another program has got hold of it
// between two restarts with the update unfinished, so the text says how to go on.
void CCommandRun::OnPortAccessDenied(Kelm::Port::CPortUSBEventEx&)
{
    if (m_phase == Opening || m_phase == Querying)
    {
        EndInstrument(InstrumentRecord::Busy, "in use by another program");
    }
    else if (m_phase == Updating)
    {
        EndInstrument(InstrumentRecord::Busy,
                      wxString::Format("another program took the %s while it restarted: close "
                                       "that program, then run cendra-update again to finish "
                                       "the update",
                                       kProductName));
    }
}

void CCommandRun::OnOpenLimit(wxTimerEvent&)
{
    // A timer event already queued when the port opened finds another phase and does nothing.
    if (m_phase == Opening)
        EndInstrument(InstrumentRecord::Failed,
                      wxString::Format("the %s could not be opened", kProductName));
}

// Moves the current instrument on according to the engine's state, from queries to update to
// outcome. The flag is cleared first, so that news raised by the steps below is queued again.
void CCommandRun::OnEngineNews()
{
    m_newsPending = false;
    // The call was queued, and OpenNext may have destroyed the engine since.
    if (!m_engine)
        return;
    const CUpdateEngine::EngineState state = m_engine->GetState();
    InstrumentRecord& record = m_instruments[m_targets[m_current]];
    record.message = m_progress.GetLastText();
    if (m_phase == Querying)
    {
        if (state == CUpdateEngine::Failed)
        {
            EndInstrument(InstrumentRecord::Failed, m_progress.GetLastText());
            return;
        }
        // The queries are over once the engine is idle and the progress has the update enabled.
        // Until both hold, this waits for further news.
        if (state != CUpdateEngine::Idle || !m_progress.IsUpdateEnabled())
            return;
        record.versionsRead = true;
        for (std::uint32_t kind = 0; kind < CUpdateEngine::kImageKinds; ++kind)
            record.versions[kind] = m_engine->GetInstrumentVersion(kind);
        if (m_options.command == CliOptions::List)
            EndInstrument(InstrumentRecord::Listed, wxString());
        else
            StartUpdate();
        return;
    }
    if (m_phase != Updating)
        return;
    // Must come before the test for Idle, since an engine that has finished its update may be idle
    // too and would be counted as failed.
    if (m_updated)
        EndInstrument(InstrumentRecord::Updated, m_progress.GetLastText());
    else if (state == CUpdateEngine::Idle)
        // Idle without the done sink hearing of it: back in its OS without its update image.
        EndInstrument(InstrumentRecord::Failed, m_progress.GetLastText());
    else if (state == CUpdateEngine::Failed || TransferFailed())
    {
        // A failed write is often the first sign of an unplug: the port's close tells which.
        m_phase = Failing;
        // With the port still open, the timer gives a close event time to arrive. A close in that
        // time means the instrument went away; otherwise OnGraceOver tells the engine's own text.
        if (m_port->IsOpen())
            m_graceTimer.StartOnce(kGoneGraceMs);
        else
            OnPortClosed();
    }
}

void CCommandRun::OnPortClosedEvent(Kelm::Port::CPortUSBEvent&)
{
    // During Updating the port also closes when the instrument restarts, so a close counts as a
    // loss only after a failure.
    if (m_phase == Failing)
        OnPortClosed();
}

void CCommandRun::OnPortClosed()
{
    m_graceTimer.Stop();
    EndInstrument(InstrumentRecord::Failed,
                  wxString::Format("the %s went away during the update: plug it in again and run "
                                   "cendra-update update again to finish",
                                   kProductName));
}

void CCommandRun::OnGraceOver(wxTimerEvent&)
{
    if (m_phase == Failing)
        EndInstrument(InstrumentRecord::Failed, m_progress.GetLastText());
}

void CCommandRun::StartUpdate()
{
    InstrumentRecord& record = m_instruments[m_targets[m_current]];
    const CUpdateEngine::ImageVersion os = record.versions[Tarn::Protocol::Ctrl::ImageOS];
    m_progress.PrintLine(wxString::Format(
        "Updating %s %s (%s, OS %s) to OS %s", record.product, Serial(record),
        CUpdateEngine::ImageKindName(record.imageKind), Report::VersionText(os.version, os.build),
        Report::VersionText(m_imageVersion, m_imageBuild)));
    // Set before the engine starts: if StartUpdate fails at once, EndInstrument goes by this phase
    // to see that the engine's text need not be told again.
    m_phase = Updating;
    // With --json the standard output carries the JSON alone, so the texts go to the error
    // output; a bar only where someone watches it.
    m_progress.SetMode(IsTerminal(m_options.json ? stderr : stdout) ? CTerminalProgress::Bar
                                                                    : CTerminalProgress::Lines);
    if (!m_engine->StartUpdate(m_image, m_imageSize))
        EndInstrument(InstrumentRecord::Failed, m_progress.GetLastText());
}

// Only leaves a mark; OnEngineNews reads it when it next runs and ends the instrument there.
void CCommandRun::OnUpdateDone()
{
    m_updated = true;
}

// Ends the current instrument, whatever the outcome: it records the result, stops the timers,
// tells the text if needed and queues the next one. The text must be settled by the caller, since
// the progress is reset for the next instrument.
void CCommandRun::EndInstrument(InstrumentRecord::Outcome outcome, const wxString& text)
{
    InstrumentRecord& record = m_instruments[m_targets[m_current]];
    record.outcome = outcome;
    record.message = text;
    m_openTimer.Stop();
    m_graceTimer.Stop();
    m_progress.EndBar();
    // An update tells its own texts as they come; what ends it otherwise is told here.
    const bool told = (m_phase == Updating || m_phase == Failing) &&
                      outcome != InstrumentRecord::Busy && text == m_progress.GetLastText();
    if (m_options.command == CliOptions::Update && !told)
    {
        // The line names the instrument itself, so the prefix would give its serial number twice.
        m_progress.SetPrefix(wxString());
        m_progress.PrintLine(
            wxString::Format("%s %s: %s", kProductName, Serial(record), record.message));
    }
    // Out of the port's and the engine's calls before they go.
    m_phase = Opening;
    ++m_current;
    CallAfter(&CCommandRun::OpenNext);
}

// Needs an engine, which both callers check for. The transfer driver may still be null, which
// counts as not failed.
bool CCommandRun::TransferFailed() const
{
    // A failed transfer leaves the engine transferring, as the window shows it until the
    // instrument is unplugged.
    const CITProtocol* transfer = m_engine->GetTransferDriver();
    return m_engine->GetState() == CUpdateEngine::Transferring && transfer != nullptr &&
           transfer->GetState() == CITProtocol::ITFailed;
}

// True while Ctrl-C has to be refused. A failed transfer is left out: there is nothing more to
// protect, and the user can stop at once.
bool CCommandRun::IsTransferring() const
{
    if (!m_engine || m_phase != Updating)
        return false;
    const CUpdateEngine::EngineState state = m_engine->GetState();
    return (state == CUpdateEngine::StartingTransfer || state == CUpdateEngine::Transferring) &&
           !TransferFailed();
}

void CCommandRun::OnInterrupt(wxThreadEvent&)
{
    const auto now = std::chrono::steady_clock::now();
    if (IsTransferring())
    {
        // Taking the 3 seconds of the help text, presses at 0 and 2 s stop the run. Presses at 0
        // and 4 s are both refused, and the second starts a new wait, so one more at 6 s stops it.
        // The steady clock keeps this right when the system time is changed.
        if (!m_refused || now - m_refusedAt > kSecondInterrupt)
        {
            m_refused = true;
            m_refusedAt = now;
            m_progress.PrintLine(wxString::Format(
                "Ctrl-C refused: the image is being sent, and stopping now would leave the %s "
                "without an OS. Press Ctrl-C again within %lld s to stop all the same.",
                kProductName, static_cast<long long>(kSecondInterrupt.count())));
            return;
        }
        m_progress.PrintLine(wxString::Format(
            "Stopped during the transfer: the %s has no OS now. Run cendra-update update again "
            "to finish.",
            kProductName));
    }
    else
        m_progress.PrintLine("Stopped.");
    Finish(ExitInterrupted);
}

// The text goes to standard error in either mode; with --json, standard output gets an error
// object too, so a reader of it is not left with nothing. This ends the run, so callers return
// right after it.
void CCommandRun::Fail(int code, const wxString& text)
{
    std::fprintf(stderr, "cendra-update: %s\n", static_cast<const char*>(text.utf8_str()));
    if (m_options.json)
        Report::PrintJsonError(stdout, text, code);
    Finish(code);
}

void CCommandRun::Finish(int code)
{
    // The first exit code stands: a later call that finds the run over changes nothing.
    if (m_phase == Over)
        return;
    // Set before the caller is told, so that scan, port and timer events still in the queue are
    // ignored by the handlers that check the phase.
    m_phase = Over;
    m_scanTimer.Stop();
    m_openTimer.Stop();
    m_graceTimer.Stop();
    m_progress.EndBar();
    Platform::SetKeepAwake(false);
    m_finish(code);
}
