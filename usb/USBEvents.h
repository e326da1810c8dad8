#pragma once

#include "usb/USBResult.h"

#include <cstddef>
#include <cstdint>
#include <vector>
#include <wx/event.h>
#include <wx/string.h>

namespace Kelm::USB
{

class CStreamDuplex;

inline constexpr std::uint8_t kNoSlot = 255;

// The events that carry the USB layer's news to the GUI thread. They are copied (Clone) when
// queued, so every member is a value or a pointer that is not owned.
class CEvent : public wxEvent
{
public:
    CEvent(wxEventType type = wxEVT_NULL, std::uint8_t slot = kNoSlot, int id = 0,
           const wxString& text = wxString())
        : wxEvent(id, type), m_slot(slot), m_text(text)
    {
    }

    wxEvent* Clone() const override { return new CEvent(*this); }

    std::uint8_t GetSlot() const { return m_slot; }
    // The stream that raised the event (not owned); null for other senders.
    CStreamDuplex* GetSource() const { return m_source; }
    void SetSource(CStreamDuplex* source) { m_source = source; }
    const wxString& GetText() const { return m_text; }

private:
    std::uint8_t m_slot;
    CStreamDuplex* m_source = nullptr;
    wxString m_text;
};

class CResultEvent : public CEvent
{
public:
    CResultEvent(wxEventType type = wxEVT_NULL, std::uint8_t slot = kNoSlot, int id = 0)
        : CEvent(type, slot, id)
    {
    }

    wxEvent* Clone() const override { return new CResultEvent(*this); }

    const USBResult& GetResult() const { return m_result; }
    void SetResult(const USBResult& result) { m_result = result; }

private:
    USBResult m_result{Result::kUnknownResult, 0};
};

class CIOEvent : public CResultEvent
{
public:
    CIOEvent(wxEventType type = wxEVT_NULL, std::uint8_t slot = kNoSlot, int id = 0)
        : CResultEvent(type, slot, id)
    {
    }

    wxEvent* Clone() const override { return new CIOEvent(*this); }

    // Null when the event carries no bytes.
    const std::uint8_t* GetData() const { return m_data.empty() ? nullptr : m_data.data(); }
    // Keeps a copy of the bytes (none for a null pointer or a length of 0) and sets the length.
    void SetData(const std::uint8_t* bytes, std::int32_t length);
    std::int32_t GetLength() const { return m_length; }
    void SetLength(std::int32_t length) { m_length = length; }
    std::intptr_t GetTag() const { return m_tag; }
    void SetTag(std::intptr_t tag) { m_tag = tag; }
    std::int32_t GetSequence() const { return m_sequence; }
    void SetSequence(std::int32_t sequence) { m_sequence = sequence; }

private:
    std::vector<std::uint8_t> m_data;
    std::int32_t m_length = 0;
    std::intptr_t m_tag = 0; // wide enough for the protocol pointer a port sends as its tag
    std::int32_t m_sequence = -1;
};

using CEventFunction = void (wxEvtHandler::*)(CEvent&);
using CResultEventFunction = void (wxEvtHandler::*)(CResultEvent&);
using CIOEventFunction = void (wxEvtHandler::*)(CIOEvent&);

// Raised by a stream with its own id and itself as source.
wxDECLARE_EVENT(EVT_STREAM_OPENED, CEvent);       // the stream has opened its device
wxDECLARE_EVENT(EVT_STREAM_CLOSED, CEvent);       // the stream's device has gone
wxDECLARE_EVENT(EVT_STREAM_READ, CIOEvent);       // a bulk read ended: the bytes received
wxDECLARE_EVENT(EVT_STREAM_WRITTEN, CIOEvent);    // a write ended: length, tag and sequence
wxDECLARE_EVENT(EVT_STREAM_EVENT_DATA, CIOEvent); // an interrupt record (none on failure)
wxDECLARE_EVENT(EVT_STREAM_ERROR, CResultEvent);  // a transfer or an open failed

} // namespace Kelm::USB

// Event-table entries for the USB events, for any id.
#define KELM_USB_EVT(type, cast, func) wx__DECLARE_EVT0(type, wxEVENT_HANDLER_CAST(cast, func))
#define KELM_EVT_STREAM_OPENED(func)                                                               \
    KELM_USB_EVT(Kelm::USB::EVT_STREAM_OPENED, Kelm::USB::CEventFunction, func)
#define KELM_EVT_STREAM_CLOSED(func)                                                               \
    KELM_USB_EVT(Kelm::USB::EVT_STREAM_CLOSED, Kelm::USB::CEventFunction, func)
#define KELM_EVT_STREAM_READ(func)                                                                 \
    KELM_USB_EVT(Kelm::USB::EVT_STREAM_READ, Kelm::USB::CIOEventFunction, func)
#define KELM_EVT_STREAM_WRITTEN(func)                                                              \
    KELM_USB_EVT(Kelm::USB::EVT_STREAM_WRITTEN, Kelm::USB::CIOEventFunction, func)
#define KELM_EVT_STREAM_EVENT_DATA(func)                                                           \
    KELM_USB_EVT(Kelm::USB::EVT_STREAM_EVENT_DATA, Kelm::USB::CIOEventFunction, func)
#define KELM_EVT_STREAM_ERROR(func)                                                                \
    KELM_USB_EVT(Kelm::USB::EVT_STREAM_ERROR, Kelm::USB::CResultEventFunction, func)
