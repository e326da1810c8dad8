#pragma once

#include "usb/DeviceCapabilities.h"
#include "usb/EventHandlerEx.h"
#include "usb/USBEvents.h"
#include "usb/USBMan.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace Kelm::USB
{

class CFactory;

// The two-way byte stream to one device slot. It sits in its factory's handler chain, binds
// itself to a matching device when one arrives (or is made bound to one), opens it, forwards
// writes to the manager and posts what the manager reports about the device to its target as
// EVT_STREAM_* events, with its own id and itself as source.
//
// Everything runs on the GUI thread except the IStreamCallback members, which the manager calls
// on the threads its declaration names (the platform's driver thread, its listener thread, or
// the GUI thread): they only build an event, copying the bytes they are given, and post it.
class CStreamDuplex : public CEventHandlerEx, public IStreamCallback
{
public:
    // Unbound: waits for a device that matches filter.
    CStreamDuplex(CFactory* factory, const CDeviceFilter& filter, wxEvtHandler* target, int id);
    // Bound to slot: opens its device at once. A failure to open is posted as EVT_STREAM_ERROR,
    // and the stream stays bound to the closed device.
    CStreamDuplex(CFactory* factory, std::uint8_t slot, wxEvtHandler* target, int id);
    // Leaves the factory's chain and closes the device, ignoring a failure.
    ~CStreamDuplex() override;

    std::uint8_t GetSlot() const { return m_slot; }
    bool IsOpen() const;
    // Null while unbound.
    const CDeviceCapabilities* GetCaps() const;

    // The manager's writes on the bound slot; they throw XUSBException.
    std::int32_t WriteAsync(const std::uint8_t* bytes, std::size_t length, std::intptr_t tag);
    std::size_t WriteSync(const std::uint8_t* bytes, std::size_t length);

    // Closes the device if bound; the stream stays bound.
    void CloseDevice();
    // The devices that the stream binds from now on when it is unbound; a bound one stays.
    void SetFilter(const CDeviceFilter& filter) { m_filter = filter; }
    // An inactive stream lets arrivals pass by unbound and reports no transfer errors.
    void SetActive(bool active) { m_active = active; }

    void OnEventData(const USBResult& result, const std::uint8_t* bytes,
                     std::size_t length) override;
    void OnReadComplete(const USBResult& result, const std::uint8_t* bytes,
                        std::size_t length) override;
    void OnWriteComplete(const USBResult& result, std::size_t written, std::intptr_t tag,
                         std::int32_t sequence) override;
    void OnStreamError(const USBResult& result) override;
    void OnDeviceLost() override;

private:
    bool IsBound() const { return m_slot != kNoSlot; }
    void OnDeviceArrival(CEvent& event);
    void Post(CEvent& event);
    void Post(std::unique_ptr<CEvent> event);
    void PostResult(wxEventType type, const USBResult& result);
    void PostIO(wxEventType type, const USBResult& result, const std::uint8_t* bytes,
                std::size_t length);

    CFactory* m_factory;
    CUSBMan* m_manager;
    // Read by the threads that call back when they post, changed on the GUI thread.
    std::atomic<std::uint8_t> m_slot;
    CDeviceFilter m_filter;
    std::atomic<bool> m_active{true};

    wxDECLARE_EVENT_TABLE();
};

} // namespace Kelm::USB
