#pragma once

#include "protocol/PortBase.h"
#include "usb/DeviceCapabilities.h"
#include "usb/EventHandlerEx.h"
#include "usb/Factory.h"
#include "usb/StreamDuplex.h"
#include "usb/USBEvents.h"

#include <cstdint>
#include <memory>
#include <wx/timer.h>

namespace Kelm::Port
{

// The port's events; their event object is the port.
class CPortUSBEvent : public wxEvent
{
public:
    CPortUSBEvent(wxEventType type = wxEVT_NULL, const wxString& text = wxString())
        : wxEvent(0, type), m_text(text)
    {
    }

    wxEvent* Clone() const override { return new CPortUSBEvent(*this); }

    const wxString& GetText() const { return m_text; }

private:
    wxString m_text;
};

class CPortUSBEventEx : public CPortUSBEvent
{
public:
    CPortUSBEventEx(wxEventType type = wxEVT_NULL, const wxString& text = wxString(),
                    std::int32_t slot = -1)
        : CPortUSBEvent(type, text), m_slot(slot)
    {
    }

    wxEvent* Clone() const override { return new CPortUSBEventEx(*this); }

    // The slot of the device that another application holds; -1 when unknown.
    std::int32_t GetSlot() const { return m_slot; }

private:
    std::int32_t m_slot;
};

using CPortUSBEventFunction = void (wxEvtHandler::*)(CPortUSBEvent&);
using CPortUSBEventExFunction = void (wxEvtHandler::*)(CPortUSBEventEx&);

wxDECLARE_EVENT(EVT_PORT_OPENED, CPortUSBEvent); // the device opened: its product text
wxDECLARE_EVENT(EVT_PORT_CLOSED, CPortUSBEvent); // the device has gone
wxDECLARE_EVENT(EVT_PORT_ERROR, CPortUSBEvent);  // a USB failure or a rejected frame: its text
// Another application holds the device: "Access denied" and the device's slot.
wxDECLARE_EVENT(EVT_PORT_ACCESS_DENIED, CPortUSBEventEx);

// The message port on a USB stream. It asks the factory for a stream to a device that matches its
// filter, hands every received bulk block to the frame check and dispatch as one frame, writes the
// frames its protocols send (tagged with the protocol), and tells its protocols and the next
// handler when the device opens, closes or fails. A device that another application holds is
// tried once more after 500 ms. GUI thread only.
class CPortUSB : public CEventHandlerEx, public Tarn::CPortUSBBase
{
public:
    static constexpr int kRetryTimerId = 22222;

    // next (not owned) receives the port's events and the factory's events that the port passes
    // on. With noAutoConnect, protocols are not told of a device that is already open when they
    // register, and a busy device is reported at once instead of being tried again.
    CPortUSB(USB::CFactory* factory, const USB::CDeviceFilter& filter, wxEvtHandler* next,
             bool noAutoConnect);
    // Tells the protocols of the disconnection and closes the device.
    ~CPortUSB() override;

    bool IsOpen() const;
    // Tells the protocols of the disconnection and closes the device; the stream stays and binds
    // the next matching device that arrives.
    void Close();
    // While following, the port binds only a device with the serial number of the one open now:
    // an instrument that restarts comes back as a new arrival, and another one may arrive first.
    // Without following, the port's own filter holds again. Following a device without a serial
    // number, or with none open, changes nothing.
    void FollowDevice(bool follow);
    // The device's record; null while the stream waits for a device; a record of defaults when
    // there is no stream at all.
    const USB::CDeviceCapabilities* GetDeviceCaps() const;

    // Also calls the protocol's OnConnect when the device is open already.
    std::uint32_t RegisterProtocol(Tarn::CProtocolBase* protocol) override;
    // Writes the frame and answers its sequence number, or -1 after reporting the failure. Without
    // an open device nothing is written anywhere: the failure is reported as a bulk write failure
    // with ENODEV.
    int Send(Tarn::CProtocolBase* protocol, Tarn::CBitStreamO& stream) override;
    std::uint32_t GetMaxFrameSize() const override { return m_maxFrameSize; }
    wxString GetPortErrorText(const Tarn::PortError& error) const override;

private:
    void CreateStream();
    void ReportResult(const USB::USBResult& result);
    void PostPortEvent(wxEventType type, const wxString& text = wxString());
    void PostAccessDenied();

    void OnPassOn(USB::CEvent& event);
    void OnDeviceBusy(USB::CEvent& event);
    void OnStreamRead(USB::CIOEvent& event);
    void OnStreamWritten(USB::CIOEvent& event);
    void OnStreamEventData(USB::CIOEvent& event);
    void OnStreamFailure(USB::CResultEvent& event);
    void OnStreamOpened(USB::CEvent& event);
    void OnStreamClosed(USB::CEvent& event);
    void TryConnect(wxTimerEvent& event);

    USB::CFactory* m_factory;
    std::unique_ptr<USB::CStreamDuplex> m_stream;
    USB::CDeviceFilter m_filter;
    // m_filter, or while following the device's serial number added to it.
    USB::CDeviceFilter m_bindFilter;
    std::uint32_t m_maxFrameSize = 0;
    bool m_noAutoConnect;
    wxTimer m_retryTimer;
    std::int32_t m_busySlot = -1;

    wxDECLARE_EVENT_TABLE();
};

} // namespace Kelm::Port

#define KELM_EVT_PORT_OPENED(func)                                                                 \
    KELM_USB_EVT(Kelm::Port::EVT_PORT_OPENED, Kelm::Port::CPortUSBEventFunction, func)
#define KELM_EVT_PORT_CLOSED(func)                                                                 \
    KELM_USB_EVT(Kelm::Port::EVT_PORT_CLOSED, Kelm::Port::CPortUSBEventFunction, func)
#define KELM_EVT_PORT_ERROR(func)                                                                  \
    KELM_USB_EVT(Kelm::Port::EVT_PORT_ERROR, Kelm::Port::CPortUSBEventFunction, func)
#define KELM_EVT_PORT_ACCESS_DENIED(func)                                                          \
    KELM_USB_EVT(Kelm::Port::EVT_PORT_ACCESS_DENIED, Kelm::Port::CPortUSBEventExFunction, func)
