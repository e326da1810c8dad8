/*
 * Defines the stream events and copies transferred bytes into an event.
 */
#include "usb/USBEvents.h"

namespace Kelm::USB
{

wxDEFINE_EVENT(EVT_STREAM_OPENED, CEvent);
wxDEFINE_EVENT(EVT_STREAM_CLOSED, CEvent);
wxDEFINE_EVENT(EVT_STREAM_READ, CIOEvent);
wxDEFINE_EVENT(EVT_STREAM_WRITTEN, CIOEvent);
wxDEFINE_EVENT(EVT_STREAM_EVENT_DATA, CIOEvent);
wxDEFINE_EVENT(EVT_STREAM_ERROR, CResultEvent);

void CIOEvent::SetData(const std::uint8_t* bytes, std::int32_t length)
{
    if (bytes && length > 0)
    {
        m_data.assign(bytes, bytes + length);
    }
    else
    {
        m_data.clear();
    }
    // The length is stored as given, so null bytes with length 5 leave empty data but a length of
    // 5.
    m_length = length;
}

} // namespace Kelm::USB
