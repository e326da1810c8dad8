/*
 * Runs the life of one simulated device: it plugs in, serves host requests, restarts into another
 * image and unplugs, with the configured faults along the way. Plug opens the flash once, calls
 * Boot to serve the node and starts the clock thread. Host frames arrive in OnBulkOut and pass
 * through m_port to the protocol objects, which call back into Print, TakeTurn and Restart.
 * Restart only leaves and files a deadline in m_comeback; RunClock later calls Boot for it.
 * m_mutex guards what the threads share, and Stop must join the clock before it makes the server
 * leave.
 */
#include "tools/sim/SimInstrument.h"

#include "protocol/ctrl/CtrlMessages.h"
#include "tools/sim/DeviceControls.h"
#include "tools/sim/InstrumentProtocols.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace Sim
{
namespace
{

// The images other than the OS are part of the simulated hardware and never change.
constexpr VersionAnswer kTPVersion{true, 110, 2};
constexpr VersionAnswer kUpdateVersion{true, 102, 4};
constexpr VersionAnswer kBootVersion{true, 100, 3};

} // namespace

// Members are built in the order the class declares them, so m_options and m_port exist before the
// protocol objects that take them. The port gets raw pointers; the unique_ptrs here keep the
// ownership.
CSimInstrument::CSimInstrument(Options options, LineSink sink)
    : m_options(std::move(options)), m_sink(std::move(sink)),
      m_port(std::make_unique<CInstrumentPort>(*this)),
      m_ctrl(std::make_unique<CInstrumentCtrl>(*m_port, *this)),
      m_it(std::make_unique<CInstrumentIT>(*m_port, *this, m_options.itVersion)),
      m_ui(std::make_unique<CInstrumentUI>(*m_port, *this)), m_server(*this)
{
    m_port->RegisterProtocol(m_ctrl.get());
    m_port->RegisterProtocol(m_it.get());
    m_port->RegisterProtocol(m_ui.get());
}

CSimInstrument::~CSimInstrument()
{
    // Destroying a std::thread that is still joinable ends the process, so the clock has to be
    // joined first. Stop returns at once when nothing is plugged in.
    Stop();
}

int CSimInstrument::Start()
{
    return Plug(m_options.startImage);
}

int CSimInstrument::PowerCycle()
{
    return ComeBackAfter("power cycle", m_options.restartDelay, Ctrl::ImageOS);
}

int CSimInstrument::Replug()
{
    return ComeBackAfter("re-plug", std::chrono::milliseconds(0), m_options.startImage);
}

int CSimInstrument::ComeBackAfter(std::string_view why, std::chrono::milliseconds away,
                                  std::uint32_t kind)
{
    // Does nothing when it is already unplugged, so a power cycle then simply plugs it in. The
    // sleep below blocks the caller for the full delay.
    Stop();
    Print(std::string(why) + ": away for " + std::to_string(away.count()) + " ms");
    std::this_thread::sleep_for(away);
    return Plug(kind);
}

int CSimInstrument::Plug(std::uint32_t kind)
{
    {
        // The lock covers only this check. m_running is set at the very end, so a failed flash or
        // node leaves it false and Start can be tried again.
        std::lock_guard lock(m_mutex);
        if (m_running)
            return EALREADY;
        m_stopping = false;
        // A restart asked for while the last Stop was under way must not bring it back.
        m_comeback.reset();
        m_busyUntil.reset();
    }
    // Runs once per object: a replug goes on with the same flash contents, and the two faults
    // below are not armed a second time.
    if (!m_flashOpen)
    {
        std::string error;
        const int code = Flash()->Open(m_options, error);
        if (code != 0)
        {
            Print("cannot start: " + error);
            return code;
        }
        m_flashOpen = true;
        char layout[160];
        std::snprintf(layout, sizeof layout, "flash: %u sectors of %u bytes at 0x%08X",
                      m_options.sectors, m_options.sectorSize, m_options.flashAddress);
        Print(std::string(layout) +
              (m_options.flashPath.empty() ? "" : " in " + m_options.flashPath));
        // OnBulkOut arms a fault for transfer N once transfer N-1 has come in. For N = 1 there is
        // no earlier transfer, so both faults must be in place before the node appears.
        if (m_options.failWriteStatus != 0 && m_options.failWriteFrom == 1)
            m_server.FailBulkOut(m_options.failWriteStatus);
        if (m_options.neverConfirmFrom == 1u)
        {
            m_withholding = true;
            m_server.WithholdBulkOut(true);
        }
        // Taken before any host can write an update; ReportedOsVersion falls back on it for the
        // wrong-version fault.
        m_osAtStart = FlashOsVersion();
    }
    if (kind == Ctrl::ImageOS && !FlashOsVersion())
        kind = Ctrl::ImageUpdate;
    // The first boot runs on the caller's thread, before the clock exists. A restart or busy
    // deadline set meanwhile is not lost: RunClock looks at both before it first waits.
    if (const int code = Boot(kind))
        return code;
    std::lock_guard lock(m_mutex);
    m_running = true;
    m_clock = std::thread(&CSimInstrument::RunClock, this);
    return 0;
}

void CSimInstrument::Stop()
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_running)
            return;
        // Besides ending the clock's loop, this cuts short a Pause on the server thread, so
        // unplugging need not sit out a long erase delay.
        m_stopping = true;
        m_comeback.reset();
        m_busyUntil.reset();
    }
    m_changed.notify_all();
    // Joined without the lock, because RunClock and the Boot it may be in both need m_mutex. After
    // the join no new boot can bring the node back, and m_blocker is no longer used by another
    // thread.
    m_clock.join();
    m_blocker.reset();
    m_server.Leave();
    {
        std::lock_guard lock(m_mutex);
        m_present = false;
    }
    // Comes after Leave, since m_flood is started on the server's thread.
    EndFaultsOfThisStart();
    // The server's thread has ended: what it used may be touched here.
    m_it->Abandon();
    m_ui->Reset();
    {
        std::lock_guard lock(m_mutex);
        m_running = false;
    }
    Print("unplugged");
}

std::string CSimInstrument::NodePath() const
{
    std::lock_guard lock(m_mutex);
    return m_present ? m_server.Path() : std::string();
}

unsigned CSimInstrument::Boots() const
{
    std::lock_guard lock(m_mutex);
    return m_boots;
}

bool CSimInstrument::WaitForBoot(unsigned boots, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_mutex);
    // True at once when the count is already reached. A stop also signals m_changed but does not
    // raise m_boots, so the wait then goes on until the limit.
    return m_changed.wait_for(lock, limit, [&] { return m_boots >= boots; });
}

std::vector<std::uint8_t> CSimInstrument::ReadFlash(std::uint32_t offset, std::uint32_t count) const
{
    // The temporary that Flash() returns holds the flash lock until the end of this full
    // expression, so the read is complete before another thread can get at the flash.
    return Flash()->Read(offset, count);
}

std::optional<OsVersion> CSimInstrument::FlashOsVersion() const
{
    return Flash()->ReadOsVersion();
}

std::optional<OsVersion> CSimInstrument::ReportedOsVersion() const
{
    // The fault replaces only the version and keeps the build, and needs a valid OS in the flash.
    // With 97 at the start and an update to 110, it reports 97, or N when --wrong-version=N was
    // given.
    std::optional<OsVersion> os = FlashOsVersion();
    if (os && m_options.wrongVersion && m_updateWritten)
        os->version = m_options.wrongVersionValue.value_or(m_osAtStart ? m_osAtStart->version : 0);
    return os;
}

void CSimInstrument::OnUpdateWritten()
{
    m_updateWritten = true;
    if (m_options.wrongVersion)
        Print("fault: the OS reports version " + std::to_string(ReportedOsVersion()->version) +
              " from now on");
}

void CSimInstrument::EndFaultsOfThisStart()
{
    // Cleared before the join; otherwise the join would last until the host lets go. A flood that
    // ended by itself is still joinable and is joined here too.
    m_flooding = false;
    if (m_flood.joinable())
        m_flood.join();
    if (m_withholding)
    {
        m_withholding = false;
        m_server.WithholdBulkOut(false);
        Print("fault: bulk OUT transfers are confirmed again");
    }
}

void CSimInstrument::Flood()
{
    // Not a frame: its length field claims far more than the transfer holds.
    const std::vector<std::uint8_t> junk(1024, 0xA5);
    std::uint64_t sent = 0;
    int error = 0;
    while (m_flooding)
    {
        error = m_server.SendBulkIn(junk);
        // Only ENOTCONN ends the flood from within. After another error the transfer is not
        // counted and the loop tries again.
        if (error == ENOTCONN)
            break;
        sent += error == 0 ? 1 : 0;
    }
    Print("fault: flood ended after " + std::to_string(sent) + " bulk IN transfers" +
          (error == ENOTCONN ? " (the holder let go)" : ""));
}

int CSimInstrument::Boot(std::uint32_t kind)
{
    // Set before the node is served, because a host may ask for the running image as soon as it
    // appears.
    m_image = kind;
    if (const int error = m_server.Start(kControlClass, m_options.serial))
    {
        Print("cannot serve the device node: " + std::string(std::strerror(error)));
        return error;
    }
    {
        std::lock_guard lock(m_mutex);
        m_present = true;
    }
    Print("up: " + m_server.Path() + ", running the " + std::string(ImageKindName(kind)) +
          " image; the flash holds " + DescribeOs(FlashOsVersion()));
    // With busyFrom 2, the first start gives 0 + 1 and stays free; the first restart gives 1 + 1
    // and is held. Reading m_boots without the lock works because only Boot changes it and boots
    // do not overlap.
    if (m_options.busy && m_boots + 1 >= m_options.busyFrom)
        HoldBusy();
    {
        // Counted after HoldBusy, so whoever returns from WaitForBoot finds the blocking handle
        // already in place.
        std::lock_guard lock(m_mutex);
        ++m_boots;
    }
    m_changed.notify_all();
    return 0;
}

void CSimInstrument::HoldBusy()
{
    // A handle from the previous start may still be held; it belongs to a node that is gone.
    m_blocker.reset();
    m_openingBlocker = true;
    const int error =
        Platform::CDeviceHandle::Open(m_server.Path(), Platform::DeviceAccess::Query, m_blocker);
    m_openingBlocker = false;
    if (error != 0)
    {
        Print("fault: busy: cannot hold the device: " + std::string(std::strerror(error)));
        return;
    }
    // Zero sets no deadline: the handle then stays until Stop or the next HoldBusy.
    if (m_options.busyFor.count() > 0)
    {
        std::lock_guard lock(m_mutex);
        m_busyUntil = std::chrono::steady_clock::now() + m_options.busyFor;
    }
    m_changed.notify_all();
}

void CSimInstrument::ReleaseBusy()
{
    if (m_blocker)
    {
        m_blocker.reset();
        Print("fault: busy: the other handle lets go");
    }
}

void CSimInstrument::RunClock()
{
    std::unique_lock lock(m_mutex);
    while (!m_stopping)
    {
        std::optional<std::chrono::steady_clock::time_point> next;
        if (m_comeback)
            next = m_comeback->first;
        // The earlier deadline wins: with a comeback due in 300 ms and a release in 100 ms, it
        // sleeps 100 ms first.
        if (m_busyUntil && (!next || *m_busyUntil < *next))
            next = *m_busyUntil;
        if (!next)
        {
            m_changed.wait(lock);
            continue;
        }
        // A wake-up before the deadline means that something may have changed, so both deadlines
        // are read afresh.
        if (m_changed.wait_until(lock, *next) == std::cv_status::no_timeout)
            continue;
        const auto now = std::chrono::steady_clock::now();
        if (m_comeback && m_comeback->first <= now)
        {
            const std::uint32_t kind = m_comeback->second;
            // Cleared before unlocking, so that a restart the host asks for while Boot runs is
            // kept. Boot takes m_mutex itself, so holding the lock across the call would deadlock.
            m_comeback.reset();
            lock.unlock();
            Boot(kind);
            lock.lock();
        }
        else if (m_busyUntil && *m_busyUntil <= now)
        {
            m_busyUntil.reset();
            lock.unlock();
            ReleaseBusy();
            lock.lock();
        }
    }
}

void CSimInstrument::Restart(std::uint32_t kind)
{
    std::uint32_t target = kind;
    std::string why;
    if (kind == Ctrl::ImageOS && !FlashOsVersion())
    {
        target = Ctrl::ImageUpdate;
        why = " (no valid OS image in the flash: the update image starts instead)";
    }
    m_it->Abandon();
    m_ui->Reset();
    m_server.Leave();
    EndFaultsOfThisStart();
    // Compares the kind asked for, not the target: with --no-return=0 and no valid OS, a restart
    // into the OS is lost although the update image would have started.
    const bool lost =
        m_options.noReturn && (!m_options.noReturnKind || *m_options.noReturnKind == kind);
    {
        std::lock_guard lock(m_mutex);
        m_present = false;
        // Once Stop has begun, no new deadline may be filed behind its back.
        if (!lost && !m_stopping)
            m_comeback.emplace(std::chrono::steady_clock::now() + m_options.restartDelay, target);
    }
    m_changed.notify_all();
    Print("leaving: restart into the " + std::string(ImageKindName(target)) + " image" + why +
          (lost ? "; fault: it never comes back" : ""));
}

bool CSimInstrument::Pause(std::chrono::milliseconds duration)
{
    std::unique_lock lock(m_mutex);
    // wait_for answers the predicate, so the result is true when the full time passed. Signals for
    // boots do not shorten the pause.
    return !m_changed.wait_for(lock, duration, [this] { return m_stopping; });
}

void CSimInstrument::OnOpen()
{
    Print(m_openingBlocker ? "fault: busy: another handle holds the device"
                           : "host opened the device");
}

void CSimInstrument::OnClose()
{
    Print("host closed the device");
}

std::optional<std::uint32_t> CSimInstrument::OnControl(std::uint32_t code,
                                                       std::span<const std::uint8_t> input,
                                                       std::uint32_t maxOutput,
                                                       std::vector<std::uint8_t>& output)
{
    if (m_options.silentControls)
    {
        char text[48];
        std::snprintf(text, sizeof text, "fault: I/O control 0x%06X never answered", code);
        Print(text);
        return std::nullopt;
    }
    const DeviceState state{m_image, ReportedOsVersion()};
    std::string note;
    const std::uint32_t status =
        AnswerControl(m_options, state, code, input, maxOutput, output, note);
    if (!note.empty())
        Print("fault: " + note);
    return status;
}

void CSimInstrument::OnBulkOut(std::span<const std::uint8_t> data)
{
    // Counts every transfer handed in, dropped frames included, and runs on across restarts; the
    // @N of the transfer faults refers to this number.
    ++m_bulkOuts;
    // Arms the fault one transfer ahead: for --fail-write 5@3 it is set while the second is
    // handled, which itself still goes through.
    if (m_options.failWriteStatus != 0 && m_bulkOuts + 1 == m_options.failWriteFrom)
    {
        m_server.FailBulkOut(m_options.failWriteStatus);
        Print("fault: bulk OUT transfers fail with status " +
              std::to_string(m_options.failWriteStatus) + " from now on");
    }
    if (m_options.neverConfirmFrom && m_bulkOuts + 1 == *m_options.neverConfirmFrom)
    {
        m_withholding = true;
        m_server.WithholdBulkOut(true);
        Print("fault: bulk OUT transfers are neither confirmed nor carried out from now on");
    }
    if (data.size() > m_options.maxFrameSize)
    {
        Print("frame of " + std::to_string(data.size()) + " bytes dropped: larger than " +
              std::to_string(m_options.maxFrameSize));
        return;
    }
    Tarn::CBitStreamI stream(data.data(), static_cast<std::uint32_t>(data.size() * 8));
    // Receive runs the protocol handlers before it returns, and they report through PrintRequest.
    // If the flag is still false after a success, no protocol took the frame.
    m_requestPrinted = false;
    const std::uint32_t error = m_port->Receive(stream);
    if (error != 0)
    {
        Print("frame of " + std::to_string(data.size()) +
              " bytes dropped: " + m_port->GetErrorText({error, 0}).ToStdString());
    }
    else if (!m_requestPrinted)
    {
        // Receive has consumed the first stream, so the header is read from a new one: bits 0 to
        // 31 are skipped, then come protocol, version and message id.
        Tarn::CBitStreamI fields(data.data(), static_cast<std::uint32_t>(data.size() * 8));
        fields.SetPos(32);
        const std::uint32_t protocol = fields.Read32();
        const std::uint32_t version = fields.Read32();
        const std::uint32_t id = fields.Read32();
        Print("frame ignored: protocol " + std::to_string(protocol) + ", version " +
              std::to_string(version) + ", message " + std::to_string(id) + ", " +
              std::to_string(data.size()) + " bytes");
    }
    // Compares without the + 1, so frame N is handled first and the junk follows. Flood needs its
    // own thread because it would block the server's.
    if (m_options.floodFrom && m_bulkOuts == *m_options.floodFrom)
    {
        Print("fault: bulk IN junk without pause from now on");
        m_flooding = true;
        m_flood = std::thread(&CSimInstrument::Flood, this);
    }
}

void CSimInstrument::Print(const std::string& line)
{
    // Held while the sink runs, so lines do not mix. The sink must not call back into anything
    // that prints, such as Stop, or it deadlocks.
    std::lock_guard lock(m_printMutex);
    if (m_sink)
    {
        m_sink(line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void CSimInstrument::PrintRequest(const std::string& line)
{
    m_requestPrinted = true;
    Print(line);
}

ReplyTurn CSimInstrument::TakeTurn(std::uint32_t protocol, std::uint32_t replyId)
{
    // Each call counts as one reply, starting at 1 for each pair of protocol and id, so call it
    // once per reply. Occurrence 0 in a fault matches every count. Several faults can hit the same
    // reply: strays add up, while the last matching failure wins.
    const std::uint32_t count = ++m_replyCounts[{protocol, replyId}];
    ReplyTurn turn;
    for (const ReplyFault& fault : m_options.replyFaults)
    {
        if (fault.protocol != protocol || fault.id != replyId ||
            (fault.occurrence != 0 && fault.occurrence != count))
            continue;
        if (fault.kind == ReplyFaultKind::Fail)
            turn.failure = fault.result;
        else if (fault.kind == ReplyFaultKind::Stray)
            turn.strays.push_back(fault.strayId);
        else
            turn.faults.insert(fault.kind);
    }
    return turn;
}

int CSimInstrument::SendFrame(std::span<const std::uint8_t> frame)
{
    return m_server.SendBulkIn(frame);
}

VersionAnswer CSimInstrument::VersionOf(std::uint32_t kind) const
{
    // The range check must come first, as it guards the index into unknownKinds.
    if (kind >= kImageKinds || m_options.unknownKinds[kind])
        return {};
    switch (kind)
    {
    case Ctrl::ImageOS:
    {
        const std::optional<OsVersion> os = ReportedOsVersion();
        return os ? VersionAnswer{true, os->version, os->build} : VersionAnswer{};
    }
    case Ctrl::ImageTP:
        return kTPVersion;
    case Ctrl::ImageUpdate:
        return kUpdateVersion;
    case Ctrl::ImageBoot:
        return kBootVersion;
    default:
        return {};
    }
}

} // namespace Sim
