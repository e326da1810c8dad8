#include "usb/StreamDuplex.h"

#include "usb/Factory.h"

namespace Kelm::USB
{

CStreamDuplex::CStreamDuplex(CFactory* factory, const CDeviceFilter& filter, wxEvtHandler* target,
                             int id)
    : CEventHandlerEx(id), m_factory(factory), m_manager(factory->GetManager()), m_slot(kNoSlot),
      m_filter(filter)
{
    SetTarget(target);
    m_factory->PushHandler(this);
}

CStreamDuplex::CStreamDuplex(CFactory* factory, std::uint8_t slot, wxEvtHandler* target, int id)
    : CEventHandlerEx(id), m_factory(factory), m_manager(factory->GetManager()),
      m_slot(slot), m_filter{{-1}, 0}
{
    SetTarget(target);
    try
    {
        m_manager->OpenPort(slot, this);
        if (const CDeviceCapabilities* caps = m_manager->GetCaps(slot))
        {
            // The filter is built from the opened device, so that once this device is lost,
            // arrivals are matched against its product type and role.
            m_filter = CDeviceFilter{{static_cast<std::int32_t>(caps->productType)}, caps->role};
        }
        CEvent opened(EVT_STREAM_OPENED, slot);
        Post(opened);
    }
    catch (const XUSBException& failure)
    {
        PostResult(EVT_STREAM_ERROR, failure.GetResult());
    }
    // Reached after a failed open too, so the stream is in the chain in either case and the
    // destructor can take it out.
    m_factory->PushHandler(this);
}

CStreamDuplex::~CStreamDuplex()
{
    m_factory->RemoveHandler(this);
    // The device may have left its slot already, and then there is nothing to close. A failure is
    // caught because an exception leaving a destructor would end the program.
    if (IsBound() && m_manager->IsSlotUsed(m_slot))
    {
        try
        {
            m_manager->ClosePort(m_slot);
        }
        catch (const XUSBException&)
        {
            // Nothing is left to tell: the stream is going away.
        }
    }
}

bool CStreamDuplex::IsOpen() const
{
    return IsBound() && m_manager->IsOpen(m_slot);
}

const CDeviceCapabilities* CStreamDuplex::GetCaps() const
{
    return IsBound() ? m_manager->GetCaps(m_slot) : nullptr;
}

std::int32_t CStreamDuplex::WriteAsync(const std::uint8_t* bytes, std::size_t length,
                                       std::intptr_t tag)
{
    // Callers check IsOpen first, as CPortUSB::Send does, because an unbound stream would pass
    // kNoSlot on.
    return m_manager->WriteAsync(m_slot, bytes, length, tag);
}

std::size_t CStreamDuplex::WriteSync(const std::uint8_t* bytes, std::size_t length)
{
    return m_manager->WriteSync(m_slot, bytes, length);
}

void CStreamDuplex::CloseDevice()
{
    if (IsBound() && m_manager->IsSlotUsed(m_slot))
    {
        m_manager->ClosePort(m_slot);
    }
}

void CStreamDuplex::OnDeviceArrival(CEvent& event)
{
    if (!m_active)
    {
        return;
    }
    const CDeviceCapabilities* caps = m_manager->GetCaps(event.GetSlot());
    // The arrival was queued, so the device may have left again by now.
    if (!caps)
    {
        return;
    }
    // Skipping offers the device to the next handler in the chain. An arrival this stream takes is
    // not skipped, so older streams do not try to open the same device.
    if (IsBound() || !caps->Matches(m_filter))
    {
        event.Skip();
        return;
    }
    // Set before OpenPort, since callbacks put this slot into their events and may come as soon as
    // the device is open.
    m_slot = event.GetSlot();
    try
    {
        m_manager->OpenPort(m_slot, this);
        CEvent opened(EVT_STREAM_OPENED, m_slot);
        Post(opened);
    }
    catch (const XUSBException& failure)
    {
        // Cleared before the failure is posted, so the error event carries kNoSlot and the stream
        // can bind a later arrival.
        m_slot = kNoSlot;
        PostResult(EVT_STREAM_ERROR, failure.GetResult());
    }
}

void CStreamDuplex::Post(CEvent& event)
{
    event.SetSource(this);
    PostEvent(event);
}

void CStreamDuplex::Post(std::unique_ptr<CEvent> event)
{
    event->SetSource(this);
    PostEvent(std::move(event));
}

void CStreamDuplex::PostResult(wxEventType type, const USBResult& result)
{
    CResultEvent event(type, m_slot);
    event.SetResult(result);
    Post(event);
}

void CStreamDuplex::PostIO(wxEventType type, const USBResult& result, const std::uint8_t* bytes,
                           std::size_t length)
{
    auto event = std::make_unique<CIOEvent>(type, m_slot);
    event->SetResult(result);
    event->SetData(bytes, static_cast<std::int32_t>(length));
    Post(std::move(event));
}

void CStreamDuplex::OnEventData(const USBResult& result, const std::uint8_t* bytes,
                                std::size_t length)
{
    PostIO(EVT_STREAM_EVENT_DATA, result, bytes, length);
}

void CStreamDuplex::OnReadComplete(const USBResult& result, const std::uint8_t* bytes,
                                   std::size_t length)
{
    PostIO(EVT_STREAM_READ, result, bytes, length);
}

void CStreamDuplex::OnWriteComplete(const USBResult& result, std::size_t written, std::intptr_t tag,
                                    std::int32_t sequence)
{
    // A write of tag 0 (the manager's synchronous writes, and the frames of a protocol that wants
    // no completions) is of interest to the port only when it fails: a success would be an event
    // for every frame that nobody takes.
    if (tag == 0 && result.code == Result::kSuccess)
        return;
    auto event = std::make_unique<CIOEvent>(EVT_STREAM_WRITTEN, m_slot);
    event->SetResult(result);
    event->SetLength(static_cast<std::int32_t>(written));
    event->SetTag(tag);
    event->SetSequence(sequence);
    Post(std::move(event));
}

void CStreamDuplex::OnStreamError(const USBResult& result)
{
    if (m_active)
    {
        PostResult(EVT_STREAM_ERROR, result);
    }
}

void CStreamDuplex::OnDeviceLost()
{
    // Built before the slot is cleared, so that the event still names the slot that was lost.
    CEvent closed(EVT_STREAM_CLOSED, m_slot);
    Post(closed);
    m_slot = kNoSlot;
}

wxBEGIN_EVENT_TABLE(CStreamDuplex, Kelm::CEventHandlerEx)
    KELM_EVT_FACTORY_ARRIVAL(CStreamDuplex::OnDeviceArrival)
wxEND_EVENT_TABLE()

} // namespace Kelm::USB
