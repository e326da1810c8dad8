#include "engine/UpdateEngine.h"

#include "engine/BinFile.h"
#include "engine/CabFile.h"
#include "engine/FormatVersion.h"
#include "engine/IProgress.h"
#include "engine/ITProtocol.h"
#include "engine/IUpdateDoneSink.h"
#include "engine/ProductName.h"
#include "protocol/Latin1.h"
#include "protocol/it/ITMessages.h"
#include "protocol/ui/UIMessages.h"
#include "usb/ErrorCodes.h"
#include "usb/PortUSB.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <wx/translation.h>

using namespace Tarn::Protocol::Ctrl;

namespace
{

// The protocols that CRpyProtocol names and the engine looks for.
constexpr std::uint32_t kImageTransferProtocol = Tarn::Protocol::IT::kProtocolNumber;
constexpr std::uint32_t kDisplayProtocol = Tarn::Protocol::UI::kProtocolNumber;

void ReportError(IProgress* progress, const wxString& text)
{
    progress->SetStatusText(text);
    progress->ShowMessage(text);
}

wxString ProductOf(const Kelm::USB::CDeviceCapabilities& caps)
{
    return Tarn::FromLatin1(caps.product);
}

// The versions are queried one image kind after the other, in this order; each answer is stored
// before the next query goes out.
struct VersionQuery
{
    CUpdateEngine::EngineState state; // waiting for the answer
    std::uint32_t kind;
};
constexpr VersionQuery kVersionQueries[] = {{CUpdateEngine::WaitOSVersion, ImageOS},
                                            {CUpdateEngine::WaitBootVersion, ImageBoot},
                                            {CUpdateEngine::WaitUpdateVersion, ImageUpdate},
                                            {CUpdateEngine::WaitTPVersion, ImageTP}};

} // namespace

CUpdateEngine::CUpdateEngine(IProgress* progress, Kelm::Port::CPortUSB* port)
    : CCtrlBase(port), m_progress(progress), m_port(port),
      m_requests(*this, *this, m_state, kTraceEngine, "engine",
                 [this](EngineState entered) { FollowRestart(entered); })
{
    if (m_port != nullptr)
        m_port->RegisterProtocol(this);
}

CUpdateEngine::~CUpdateEngine()
{
    if (m_port != nullptr)
        m_port->UnregisterProtocol(this);
}

wxString CUpdateEngine::ImageKindName(std::uint32_t kind)
{
    static const char* const kNames[kImageKinds] = {"OS",        "TP",     "Reserved1",
                                                    "Reserved2", "Update", "Boot"};
    return kind < kImageKinds ? kNames[kind] : "Unknown";
}

const Kelm::USB::CDeviceCapabilities& CUpdateEngine::Caps() const
{
    // A reply can still be on its way when the stream lets go of its device.
    static const Kelm::USB::CDeviceCapabilities kNoDevice(Kelm::USB::kNoSlot);
    const Kelm::USB::CDeviceCapabilities* caps = m_port->GetDeviceCaps();
    return caps != nullptr ? *caps : kNoDevice;
}

bool CUpdateEngine::ValidateResource(const std::uint8_t* data, std::uint32_t length)
{
    const CCabFile cab(data, length);
    if (!cab.IsValid())
    {
        ReportError(m_progress, _("ERROR: Resource CAB-file does not validate."));
        return false;
    }
    if (cab.GetOffset(0) == 0)
    {
        ReportError(m_progress, _("ERROR: Resource CAB-file parse error."));
        return false;
    }
    const CBinFile bin(cab.GetData() + cab.GetOffset(0), cab.GetSize(0));
    if (!bin.IsValid())
    {
        ReportError(m_progress, _("ERROR: OS BinFile seems broken. Checksum does not match."));
        return false;
    }
    m_imageVersion = bin.GetVersion();
    m_imageBuild = bin.GetBuild();
    m_imageValid = true;
    m_progress->SetOSVersionText(FormatVersion(bin.GetVersion(), bin.GetBuild()));
    return true;
}

bool CUpdateEngine::CheckReady()
{
    if (m_state != Idle)
    {
        m_progress->ShowMessage(_("Cannot process files if not idle."));
        return false;
    }
    if (m_port == nullptr || !m_port->IsOpen())
    {
        m_progress->ShowMessage(wxString::Format(_("ERROR: No %s connected."), kProductName));
        return false;
    }
    const std::uint32_t size = m_port->GetMaxFrameSize();
    // Told at once, rather than by a failed send and a timeout in the middle of an update.
    if (size < CITProtocol::kMinFrameSize)
    {
        ShowInstrumentStatus(CITProtocol::FramesTooSmallText(size));
        return false;
    }
    if (size != m_sendBufferSize)
    {
        // The last transfer driver borrowed the old buffer and may still answer stray frames by
        // writing into it: it must not outlive the buffer.
        m_transfer.reset();
        m_sendBuffer.reset();
        m_sendBufferSize = size;
        m_sendBuffer = std::make_unique<std::uint8_t[]>(size);
        m_requests.SetBuffer(m_sendBuffer.get(), m_sendBufferSize);
    }
    return true;
}

void CUpdateEngine::FollowRestart(EngineState entered)
{
    switch (entered)
    {
    case RebootToUpdate:
    case RestartToOS:
        // Entered before the restart request goes out, so that a send that fails at once, and
        // leaves the state again within the send, finds the hint running and stops it.
        m_restartHint.StartTimeout(kRestartHintMs);
        // The instrument that comes back is this one, whatever else is plugged in meanwhile.
        m_port->FollowDevice(true);
        break;
    case WaitUpdateReconnect:
    case WaitOSReconnect:
        break;
    case Idle:
    case Failed:
        // The update is over: the next instrument may be any.
        if (m_port != nullptr)
            m_port->FollowDevice(false);
        [[fallthrough]];
    default:
        // However the wait for a restart ends, the hint has nothing left to say.
        m_restartHint.StopTimeout();
        break;
    }
    if (m_stateListener)
        m_stateListener(entered);
}

void CUpdateEngine::QueryVersionSpec(std::uint32_t kind, EngineState next)
{
    CQryVersionSpec msg(this);
    msg.image = kind;
    m_requests.Ask(msg, next);
}

void CUpdateEngine::QueryVersions(bool keepStatus)
{
    m_keepStatus = keepStatus;
    QueryVersionSpec(kVersionQueries[0].kind, kVersionQueries[0].state);
}

void CUpdateEngine::AskImageKind()
{
    CQryVersion msg(this);
    m_requests.Ask(msg, WaitImageKind);
}

void CUpdateEngine::Reboot(std::uint32_t kind, EngineState next)
{
    // No timeout: the instrument answers by going away and coming back, however long that takes.
    // Only the user is told when it takes long: the restart hint, which entering the state starts.
    CReqReboot msg(this);
    msg.image = kind;
    m_requests.Send(msg, next);
}

void CUpdateEngine::OnRestartOverdue()
{
    m_progress->ShowMessage(wxString::Format(
        _("The %s has not come back yet. If it does not, unplug it and plug it in again."),
        kProductName));
}

bool CUpdateEngine::InState(EngineState state, const char* what)
{
    if (m_state == state)
        return true;
    ShowInstrumentMessage(wxString::Format("Unexpected %s. State seems broken (%d).", what,
                                           static_cast<int>(m_state)));
    Enter(Failed);
    return false;
}

void CUpdateEngine::ShowInstrumentMessage(const wxString& text)
{
    if (m_imageValid)
        m_progress->ShowMessage(text);
}

void CUpdateEngine::ShowInstrumentStatus(const wxString& text)
{
    if (m_imageValid)
        m_progress->SetStatusText(text);
}

void CUpdateEngine::OnConnect()
{
    const Kelm::USB::CDeviceCapabilities& caps = Caps();
    OnConnected(caps.osVersion, caps.osBuild);
}

void CUpdateEngine::OnConnected(std::uint16_t version, std::uint16_t build)
{
    switch (m_state)
    {
    case Failed:
        // Failed waits for the instrument to go away; one that connects has done so already.
        Enter(Idle);
        [[fallthrough]];
    case Idle:
        if (CheckReady())
            QueryVersions(false);
        break;
    case WaitUpdateReconnect:
        // Same device, same frame size: the send buffer stays.
        AskImageKind();
        break;
    case WaitOSReconnect:
        CheckNewVersion(version, build);
        break;
    default:
        Enter(Failed);
        break;
    }
}

void CUpdateEngine::OnDisconnect()
{
    // An instrument that has gone answers nothing: a request still waiting for it must not fail
    // whatever the engine does with the next one.
    StopTimeout();
    m_progress->SetInstrumentInfo(wxString());
    OnDisconnected();
}

void CUpdateEngine::OnDisconnected()
{
    // Only a disconnection by the port's Close still has the device's record; an instrument that
    // was unplugged or restarted has already been let go.
    const Kelm::USB::CDeviceCapabilities* caps = m_port->GetDeviceCaps();
    switch (m_state)
    {
    case Idle:
        ShowInstrumentMessage(
            caps != nullptr
                ? wxString::Format(_("%s disconnected."), ProductOf(*caps))
                : wxString::Format(_("Please connect your %s to the USB port."), kProductName));
        m_progress->EnableUpdate(false);
        break;
    case Failed:
        Enter(Idle);
        break;
    case RebootToUpdate:
        ShowInstrumentMessage(_("Rebooting to update mode..."));
        Enter(WaitUpdateReconnect);
        break;
    case RestartToOS:
        ShowInstrumentMessage(_("Waiting for reboot to complete..."));
        Enter(WaitOSReconnect);
        break;
    default:
        ShowInstrumentMessage(
            caps != nullptr ? wxString::Format(_("ERROR: Lost contact with %s."), ProductOf(*caps))
                            : _("ERROR: Lost contact with instrument"));
        Enter(Failed);
        break;
    }
}

void CUpdateEngine::OnError(const Tarn::PortError& error)
{
    const bool settled =
        m_state == Idle || m_state == Failed || m_state == RebootToUpdate || m_state == RestartToOS;
    if (settled && (error.code == Kelm::Port::Error::kBulkReadFailed ||
                    error.code == Kelm::Port::Error::kEventReadFailed))
        return;
    if (!m_reportedError.ReportOnce(error, m_state == Failed))
        return;
    ShowInstrumentMessage(
        wxString::Format("CtrlProtocol::OnError %u (%s)", error.code, GetErrorText(error)));
    Enter(Failed);
}

void CUpdateEngine::OnTimeout()
{
    Enter(Failed);
    ShowInstrumentMessage(_("ERROR: Timeout: No reply from synth"));
}

void CUpdateEngine::OnRpyVersionSpec(const CRpyVersionSpec& msg)
{
    StopTimeout();
    const auto* query =
        std::find_if(std::begin(kVersionQueries), std::end(kVersionQueries),
                     [this](const VersionQuery& each) { return each.state == m_state; });
    if (query == std::end(kVersionQueries))
        return;
    StoreVersion(query->kind, msg.status, msg.version, msg.build);
    if (++query == std::end(kVersionQueries))
        FinishQueries();
    else
        QueryVersionSpec(query->kind, query->state);
}

void CUpdateEngine::StoreVersion(std::uint32_t kind, std::uint32_t status, std::uint32_t version,
                                 std::uint32_t build)
{
    if (status == CRpyVersionSpec::kNoVersion)
    {
        if (!m_keepStatus)
            ShowInstrumentStatus(wxString::Format(
                _("Connected, but unable to get %s version and build."), ImageKindName(kind)));
        m_versions[kind] = ImageVersion{};
        return;
    }
    m_versions[kind] = ImageVersion{version, build};
}

void CUpdateEngine::FinishQueries()
{
    const bool keepStatus = std::exchange(m_keepStatus, false);
    Enter(Idle);
    ReportVersions();
    // Without an image that passed its check there is nothing to offer the instrument.
    if (!m_imageValid)
        return;
    m_progress->EnableUpdate(true);
    const ImageVersion& os = m_versions[ImageOS];
    if (!keepStatus && os.version != kUnknown && os.build != kUnknown)
    {
        m_progress->SetStatusText(wxString::Format(
            _("Your current OS is %s."), FormatVersion(static_cast<std::uint16_t>(os.version),
                                                       static_cast<std::uint16_t>(os.build))));
    }
}

void CUpdateEngine::ReportVersions()
{
    const Kelm::USB::CDeviceCapabilities& caps = Caps();
    wxString line = wxString::Format("%s %s (HW %d): ", ProductOf(caps),
                                     ImageKindName(caps.imageKind), caps.hardwareVersion);
    for (const std::uint32_t kind : {ImageBoot, ImageUpdate, ImageOS, ImageTP})
    {
        const ImageVersion& known = m_versions[kind];
        line += " " + ImageKindName(kind) + " ";
        if (known.version == kUnknown && known.build == kUnknown)
            line += "n/a";
        else
            // The decimal point must not follow the user's locale.
            line += "v" + wxString::FromCDouble(known.version / 100.0, 2) +
                    wxString::Format(" b%u", known.build);
        if (kind != ImageTP)
            line += ", ";
    }
    m_progress->SetInstrumentInfo(line);
}

bool CUpdateEngine::StartUpdate(const std::uint8_t* data, std::uint32_t length)
{
    // Nothing is offered without an image that passed its check, and the window's start-up error
    // stays.
    if (!m_imageValid)
        return false;
    m_containerData = data;
    m_containerSize = length;
    if (!CheckReady())
        return false;
    if (!CCabFile(data, length).IsValid())
    {
        ReportError(m_progress, _("ERROR: CAB-file header is invalid."));
        return false;
    }
    // The last update's driver would still hear this update's port notifications, such as the
    // read failures of the coming restart.
    m_transfer.reset();
    m_rebootCount = 0;
    AskImageKind();
    return true;
}

void CUpdateEngine::OnRpyVersion(const CRpyVersion& msg)
{
    StopTimeout();
    if (!InState(WaitImageKind, "CRpyVersion message"))
        return;
    if (msg.image == ImageUpdate)
    {
        CQryProtocol query(this);
        m_requests.Ask(query, WaitProtocols);
        return;
    }
    if (m_rebootCount != 0)
    {
        // It is back in its OS: restarted by hand, unplugged or stopped on the way, or unable to
        // start its update image. It answers, so it is queried like a newly connected instrument
        // and offered the update again, with this error left in view.
        m_progress->ShowMessage(_("ERROR: Synth is still not in update mode after reboot."));
        m_rebootCount = 0;
        Enter(Idle);
        if (CheckReady())
            QueryVersions(true);
        return;
    }
    ++m_rebootCount;
    Reboot(ImageUpdate, RebootToUpdate);
}

void CUpdateEngine::OnRpyProtocol(const CRpyProtocol& msg)
{
    StopTimeout();
    if (!InState(WaitProtocols, "CRpyProtocol message"))
        return;
    if (!msg.present[kImageTransferProtocol])
    {
        m_progress->ShowMessage(_("ERROR: Instrument does not support IT-protocol."));
        Enter(Failed);
        return;
    }
    m_itVersion = msg.version[kImageTransferProtocol];
    m_display = msg.present[kDisplayProtocol] &&
                msg.version[kDisplayProtocol] == Tarn::Protocol::UI::kProtocolVersion;
    Enter(StartingTransfer);
    m_rebootCount = 0;
    // An old driver leaves slot 2 before the new one takes it.
    m_transfer.reset();
    m_transfer =
        std::make_unique<CITProtocol>(m_port, this, m_progress, m_sendBuffer.get(),
                                      m_sendBufferSize, m_display, m_itVersion, m_transferPause);
    m_port->RegisterProtocol(m_transfer.get());
    Enter(Transferring);
    m_transfer->StartTransfer(m_containerData, m_containerSize);
}

void CUpdateEngine::ITProtocolFinished(bool ok)
{
    if (!InState(Transferring, "ITProtocolFinished"))
        return;
    if (!ok)
    {
        Enter(Failed);
        return;
    }
    m_progress->ShowMessage(_("Restarting..."));
    Reboot(ImageOS, RestartToOS);
}

void CUpdateEngine::CheckNewVersion(std::uint16_t version, std::uint16_t build)
{
    if (version != m_imageVersion || build != m_imageBuild)
    {
        m_progress->ShowMessage(
            wxString::Format(_("ERROR: Update seems to have failed. %s has version %u, build %u"),
                             ProductOf(Caps()), unsigned{version}, unsigned{build}));
        Enter(Failed);
        return;
    }
    m_progress->ShowMessage(_("Update completed successfully."));
    Enter(Idle);
    if (m_doneSink)
        m_doneSink->OnUpdateDone();
}
