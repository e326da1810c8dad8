#pragma once

#include "usb/DeviceCapabilities.h"
#include "usb/EventHandlerEx.h"
#include "usb/StreamDuplex.h"
#include "usb/USBEvents.h"
#include "usb/USBMan.h"

#include <memory>

namespace Kelm::USB
{

// The factory's events, CEvents posted with its id at the head of its handler chain: the newest
// stream first, then older streams, the ports, and the handler given to the factory.
wxDECLARE_EVENT(EVT_FACTORY_ARRIVAL, CEvent); // a device took a slot: the slot
wxDECLARE_EVENT(EVT_FACTORY_REMOVAL, CEvent); // a device left its slot: the slot
// Another application holds the device of the slot: "Device already opened by another
// application".
wxDECLARE_EVENT(EVT_FACTORY_BUSY, CEvent);
// Any other failure, for a slot or (slot 255) the manager: the failure's text.
wxDECLARE_EVENT(EVT_FACTORY_STATUS, CEvent);

// Owns the USB manager, turns its reports into events and makes the streams through which ports
// reach devices. One factory exists at a time. GUI thread.
class CFactory : public CEventHandlerEx, public IFactoryCallback
{
public:
    static constexpr int kSlotCount = 20;

    // Events go to next (not owned) unless a stream or port pushed itself in front. The manager's
    // first scan follows 250 ms later.
    CFactory(wxEvtHandler* next, int id);
    // Stops the manager's threads. Ports and their streams must have been deleted before.
    ~CFactory() override;

    CUSBMan* GetManager() const { return m_manager.get(); }

    // A stream for the lowest slot whose device matches filter and is neither busy nor open,
    // opened at once; else, unless noWait, an unbound stream that waits for a matching device;
    // else null.
    std::unique_ptr<CStreamDuplex> CreateStream(const CDeviceFilter& filter, wxEvtHandler* target,
                                                int id, bool noWait);

    void OnArrival(int slot) override;
    void OnRemoval(int slot) override;
    void OnDeviceError(int slot, const USBResult& result) override;
    void OnManagerError(const USBResult& result) override;

private:
    void Post(wxEventType type, int slot, const wxString& text = wxString());

    std::unique_ptr<CUSBMan> m_manager;
};

} // namespace Kelm::USB

#define KELM_EVT_FACTORY_ARRIVAL(func)                                                             \
    KELM_USB_EVT(Kelm::USB::EVT_FACTORY_ARRIVAL, Kelm::USB::CEventFunction, func)
#define KELM_EVT_FACTORY_REMOVAL(func)                                                             \
    KELM_USB_EVT(Kelm::USB::EVT_FACTORY_REMOVAL, Kelm::USB::CEventFunction, func)
#define KELM_EVT_FACTORY_BUSY(func)                                                                \
    KELM_USB_EVT(Kelm::USB::EVT_FACTORY_BUSY, Kelm::USB::CEventFunction, func)
#define KELM_EVT_FACTORY_STATUS(func)                                                              \
    KELM_USB_EVT(Kelm::USB::EVT_FACTORY_STATUS, Kelm::USB::CEventFunction, func)
