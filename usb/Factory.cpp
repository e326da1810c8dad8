/*
 * Stands between the USB manager and the handler chain. The manager's callbacks become queued
 * events stamped with the factory's id, and stream requests are answered from the manager's slots,
 * or with a stream that waits for an arrival.
 */
#include "usb/Factory.h"

namespace Kelm::USB
{

wxDEFINE_EVENT(EVT_FACTORY_ARRIVAL, CEvent);
wxDEFINE_EVENT(EVT_FACTORY_REMOVAL, CEvent);
wxDEFINE_EVENT(EVT_FACTORY_BUSY, CEvent);
wxDEFINE_EVENT(EVT_FACTORY_STATUS, CEvent);

CFactory::CFactory(wxEvtHandler* next, int id) : CEventHandlerEx(id)
{
    SetTarget(next);
    // The target is set before the manager exists, so its reports have their destination from the
    // start.
    m_manager = std::make_unique<CUSBMan>(this, kSlotCount);
    m_manager->StartScan();
}

CFactory::~CFactory()
{
    // The manager is stopped here, while the factory it calls back is still whole.
    m_manager.reset();
}

std::unique_ptr<CStreamDuplex> CFactory::CreateStream(const CDeviceFilter& filter,
                                                      wxEvtHandler* target, int id, bool noWait)
{
    for (int slot = 0; slot < m_manager->GetSlotCount(); ++slot)
    {
        const CDeviceCapabilities* caps = m_manager->GetCaps(slot);
        if (caps && caps->Matches(filter) && !caps->busy && !m_manager->IsOpen(slot))
        {
            return std::make_unique<CStreamDuplex>(this, caps->slot, target, id);
        }
    }
    if (noWait)
    {
        return nullptr;
    }
    return std::make_unique<CStreamDuplex>(this, filter, target, id);
}

void CFactory::Post(wxEventType type, int slot, const wxString& text)
{
    // Manager failures come as slot -1, which the unsigned slot of an event cannot hold, so they
    // leave as kNoSlot.
    CEvent event(type, slot < 0 ? kNoSlot : static_cast<std::uint8_t>(slot), GetId(), text);
    PostEvent(event);
}

void CFactory::OnArrival(int slot)
{
    Post(EVT_FACTORY_ARRIVAL, slot);
}

void CFactory::OnRemoval(int slot)
{
    Post(EVT_FACTORY_REMOVAL, slot);
}

void CFactory::OnDeviceError(int slot, const USBResult& result)
{
    Post(result.code == Result::kDeviceBusy ? EVT_FACTORY_BUSY : EVT_FACTORY_STATUS, slot,
         ResultText(result));
}

void CFactory::OnManagerError(const USBResult& result)
{
    OnDeviceError(-1, result);
}

} // namespace Kelm::USB
