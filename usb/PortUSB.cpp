#include "usb/PortUSB.h"

#include "protocol/Latin1.h"
#include "protocol/ProtocolBase.h"
#include "usb/USBTrace.h"

#include <cerrno>

namespace Kelm::Port
{

wxDEFINE_EVENT(EVT_PORT_OPENED, CPortUSBEvent);
wxDEFINE_EVENT(EVT_PORT_CLOSED, CPortUSBEvent);
wxDEFINE_EVENT(EVT_PORT_ERROR, CPortUSBEvent);
wxDEFINE_EVENT(EVT_PORT_ACCESS_DENIED, CPortUSBEventEx);

namespace
{

constexpr int kRetryDelayMs = 500;

// The record of a port without a stream.
const USB::CDeviceCapabilities& DefaultCaps()
{
    static const USB::CDeviceCapabilities caps(USB::kNoSlot);
    return caps;
}

} // namespace

CPortUSB::CPortUSB(USB::CFactory* factory, const USB::CDeviceFilter& filter, wxEvtHandler* next,
                   bool noAutoConnect)
    : CEventHandlerEx(-1), m_factory(factory), m_filter(filter), m_bindFilter(filter),
      m_noAutoConnect(noAutoConnect), m_retryTimer(this, kRetryTimerId)
{
    SetTarget(next);
    m_factory->PushHandler(this);
    CreateStream();
    if (IsOpen())
    {
        m_maxFrameSize = m_stream->GetCaps()->maxFrameSize;
    }
}

CPortUSB::~CPortUSB()
{
    NotifyDisconnect();
    m_factory->RemoveHandler(this);
    m_stream.reset();
}

void CPortUSB::CreateStream()
{
    m_stream.reset();
    m_stream = m_factory->CreateStream(m_bindFilter, this, -1, m_noAutoConnect);
    // A stream made bound to a present device would otherwise take any device of its type and
    // role once that one has gone.
    if (m_stream)
    {
        m_stream->SetFilter(m_bindFilter);
    }
}

void CPortUSB::FollowDevice(bool follow)
{
    USB::CDeviceFilter filter = m_filter;
    if (follow)
    {
        const USB::CDeviceCapabilities* caps = IsOpen() ? m_stream->GetCaps() : nullptr;
        if (caps == nullptr || caps->serialNumber.empty())
        {
            return;
        }
        filter.serialNumber = caps->serialNumber;
    }
    TARN_TRACE(USB::kTraceUSB, "port: binds %s",
               filter.serialNumber.empty() ? wxString("any matching device")
                                           : "serial " + Tarn::FromLatin1(filter.serialNumber));
    m_bindFilter = filter;
    if (m_stream)
    {
        m_stream->SetFilter(m_bindFilter);
    }
}

bool CPortUSB::IsOpen() const
{
    return m_stream && m_stream->IsOpen();
}

void CPortUSB::Close()
{
    NotifyDisconnect();
    if (m_stream)
    {
        m_stream->CloseDevice();
    }
}

const USB::CDeviceCapabilities* CPortUSB::GetDeviceCaps() const
{
    return m_stream ? m_stream->GetCaps() : &DefaultCaps();
}

std::uint32_t CPortUSB::RegisterProtocol(Tarn::CProtocolBase* protocol)
{
    const std::uint32_t number = CPortUSBBase::RegisterProtocol(protocol);
    // A protocol that registers after OnStreamOpened has run would otherwise not hear of the
    // connection.
    if (protocol && IsOpen() && !m_noAutoConnect)
    {
        protocol->OnConnect();
    }
    return number;
}

int CPortUSB::Send(Tarn::CProtocolBase* protocol, Tarn::CBitStreamO& stream)
{
    // Without an open device there is no slot to write to.
    if (!IsOpen())
    {
        ReportResult(USB::USBResult{USB::Result::kWriteFailed, ENODEV});
        return -1;
    }
    try
    {
        // Tag 0 marks a write whose success nobody is told of, so that it costs no event.
        const std::intptr_t tag = protocol && protocol->WantsSendComplete()
                                      ? reinterpret_cast<std::intptr_t>(protocol)
                                      : 0;
        const std::int32_t sequence =
            m_stream->WriteAsync(stream.GetBuffer(), stream.GetPos() / 8, tag);
        TraceSent(protocol, stream);
        return sequence;
    }
    catch (const USB::XUSBException& failure)
    {
        ReportResult(failure.GetResult());
        return -1;
    }
}

wxString CPortUSB::GetPortErrorText(const Tarn::PortError& error) const
{
    // Undoes the mapping made in ReportResult: port code 20 gives USB code 8 again, while 5, below
    // the USB range, gives kUnknownResult.
    return USB::ResultText(USB::USBResult{Error::ToUSBResult(error.code), error.detail});
}

void CPortUSB::ReportResult(const USB::USBResult& result)
{
    TARN_TRACE(USB::kTraceUSB, "port failure: result %u, system error %u", result.code,
               result.error);
    // Protocols are told at once, the next handler later through the queue. A failed write, USB
    // code 8, reaches the protocols as port code 20.
    NotifyError(Tarn::PortError{Error::FromUSBResult(result.code), result.error});
    PostPortEvent(EVT_PORT_ERROR, USB::ResultText(result));
}

void CPortUSB::PostPortEvent(wxEventType type, const wxString& text)
{
    CPortUSBEvent event(type, text);
    event.SetEventObject(this);
    PostEvent(event);
}

void CPortUSB::PostAccessDenied()
{
    CPortUSBEventEx event(EVT_PORT_ACCESS_DENIED, "Access denied", m_busySlot);
    event.SetEventObject(this);
    PostEvent(event);
}

void CPortUSB::OnPassOn(USB::CEvent& event)
{
    event.Skip();
}

void CPortUSB::OnDeviceBusy(USB::CEvent& event)
{
    const std::uint8_t slot = event.GetSlot();
    if (IsOpen() && slot != m_stream->GetSlot() && slot != USB::kNoSlot)
    {
        event.Skip();
        return;
    }
    // Read as a signed byte: 255, no slot, gives -1.
    m_busySlot = slot < 0x80 ? slot : slot - 0x100;
    TARN_TRACE(USB::kTraceUSB, "port: slot %u busy", slot);
    if (m_noAutoConnect)
    {
        PostAccessDenied();
        return;
    }
    if (m_stream)
    {
        m_stream->SetActive(false);
    }
    m_retryTimer.StartOnce(kRetryDelayMs);
}

void CPortUSB::TryConnect(wxTimerEvent&)
{
    if (m_noAutoConnect || IsOpen())
    {
        return;
    }
    CreateStream();
    if (IsOpen())
    {
        m_maxFrameSize = m_stream->GetCaps()->maxFrameSize;
    }
    else
    {
        // The timer is not started again here; if the new stream is unbound, it goes on waiting
        // for an arrival.
        PostAccessDenied();
    }
}

void CPortUSB::OnStreamRead(USB::CIOEvent& event)
{
    if (event.GetResult().code != 0)
    {
        ReportResult(event.GetResult());
        return;
    }
    // Lengths are in bytes but the bit stream wants bits: a block of 64 bytes is read as 512 bits.
    Tarn::CBitStreamI stream(event.GetData(), static_cast<std::uint32_t>(event.GetLength()) * 8);
    if (const std::uint32_t code = Receive(stream))
    {
        NotifyError(Tarn::PortError{code, 0});
        // Codes from Receive are port codes already, so they bypass FromUSBResult and take their
        // text from GetErrorText.
        PostPortEvent(EVT_PORT_ERROR, GetErrorText(Tarn::PortError{code, 0}));
    }
}

void CPortUSB::OnStreamWritten(USB::CIOEvent& event)
{
    if (event.GetResult().code != 0)
    {
        ReportResult(event.GetResult());
        return;
    }
    // Only compared, never followed, unless it is a protocol registered here.
    auto* protocol = reinterpret_cast<Tarn::CProtocolBase*>(event.GetTag());
    if (IsRegistered(protocol))
    {
        protocol->OnSendComplete(event.GetSequence());
    }
}

void CPortUSB::OnStreamEventData(USB::CIOEvent& event)
{
    if (event.GetResult().code != 0)
    {
        ReportResult(event.GetResult());
    }
}

void CPortUSB::OnStreamFailure(USB::CResultEvent& event)
{
    ReportResult(event.GetResult());
}

void CPortUSB::OnStreamOpened(USB::CEvent&)
{
    m_retryTimer.Stop();
    const USB::CDeviceCapabilities* caps = m_stream ? m_stream->GetCaps() : nullptr;
    if (!caps)
    {
        return;
    }
    m_maxFrameSize = caps->maxFrameSize;
    NotifyConnect();
    PostPortEvent(EVT_PORT_OPENED, Tarn::FromLatin1(caps->product));
}

void CPortUSB::OnStreamClosed(USB::CEvent&)
{
    m_retryTimer.Stop();
    NotifyDisconnect();
    PostPortEvent(EVT_PORT_CLOSED);
}

wxBEGIN_EVENT_TABLE(CPortUSB, Kelm::CEventHandlerEx)
    KELM_EVT_FACTORY_ARRIVAL(CPortUSB::OnPassOn)
    KELM_EVT_FACTORY_REMOVAL(CPortUSB::OnPassOn)
    KELM_EVT_FACTORY_STATUS(CPortUSB::OnPassOn)
    KELM_EVT_FACTORY_BUSY(CPortUSB::OnDeviceBusy)
    KELM_EVT_STREAM_READ(CPortUSB::OnStreamRead)
    KELM_EVT_STREAM_WRITTEN(CPortUSB::OnStreamWritten)
    KELM_EVT_STREAM_EVENT_DATA(CPortUSB::OnStreamEventData)
    KELM_EVT_STREAM_ERROR(CPortUSB::OnStreamFailure)
    KELM_EVT_STREAM_OPENED(CPortUSB::OnStreamOpened)
    KELM_EVT_STREAM_CLOSED(CPortUSB::OnStreamClosed)
    EVT_TIMER(CPortUSB::kRetryTimerId, CPortUSB::TryConnect)
wxEND_EVENT_TABLE()

} // namespace Kelm::Port
