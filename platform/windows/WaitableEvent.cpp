#include "platform/WaitableEvent.h"

#include "platform/windows/Win32Errors.h"

#include <cerrno>
#include <system_error>
#include <vector>
#include <windows.h>

namespace Platform
{

namespace
{

HANDLE Native(std::intptr_t value)
{
    return reinterpret_cast<HANDLE>(value);
}

} // namespace

CWaitableEvent::CWaitableEvent(EventReset reset, bool signalled) : m_reset(reset)
{
    const HANDLE event =
        ::CreateEventW(nullptr, reset == EventReset::Manual ? TRUE : FALSE, signalled, nullptr);
    if (!event)
    {
        throw std::system_error(Windows::LastError(), std::generic_category(), "CreateEventW");
    }
    m_native = reinterpret_cast<std::intptr_t>(event);
}

CWaitableEvent::~CWaitableEvent()
{
    ::CloseHandle(Native(m_native));
}

void CWaitableEvent::Set()
{
    ::SetEvent(Native(m_native));
}

void CWaitableEvent::Reset()
{
    ::ResetEvent(Native(m_native));
}

// The event handle itself: the driver signals it while interrupt records are queued.
std::uintptr_t CWaitableEvent::Handle() const
{
    return static_cast<std::uintptr_t>(m_native);
}

int WaitForAny(std::span<CWaitableEvent* const> events, std::size_t& index)
{
    if (events.empty())
    {
        return EINVAL;
    }
    std::vector<HANDLE> handles;
    handles.reserve(events.size());
    for (const CWaitableEvent* event : events)
    {
        handles.push_back(Native(event->m_native));
    }
    // The system answers the lowest signalled position and resets only that event.
    const DWORD result = ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()),
                                                  handles.data(), FALSE, INFINITE);
    if (result >= WAIT_OBJECT_0 && result < WAIT_OBJECT_0 + handles.size())
    {
        index = result - WAIT_OBJECT_0;
        return 0;
    }
    return Windows::LastError();
}

} // namespace Platform
