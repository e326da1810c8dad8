#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace Platform
{

enum class EventReset
{
    Auto,  // a wait that sees the event signalled also resets it: one signal wakes one waiter
    Manual // stays signalled until Reset, waking every waiter
};

// An event object that threads wait on. Set, Reset and waits may be called from any thread at
// the same time. A signal is never lost: Set before the wait begins is seen by the wait, and
// several Sets before a wait of an auto-reset event count as one.
class CWaitableEvent
{
public:
    // Throws std::system_error when the system has no resources for one more event.
    explicit CWaitableEvent(EventReset reset, bool signalled = false);
    ~CWaitableEvent();
    CWaitableEvent(const CWaitableEvent&) = delete;
    CWaitableEvent& operator=(const CWaitableEvent&) = delete;

    void Set();
    void Reset();
    EventReset ResetKind() const { return m_reset; }

    // The value that stands for this event where a driver takes an event handle: the input of
    // the event-pipe I/O controls of CDeviceHandle (as 4 bytes, or 8 bytes zero-extended, in
    // the machine's byte order). Valid while the event lives. On Windows it is the event's own
    // handle, which the maker's driver signals.
    std::uintptr_t Handle() const;

private:
    friend int WaitForAny(std::span<CWaitableEvent* const> events, std::size_t& index);

    EventReset m_reset;
    std::intptr_t m_native;
};

// Blocks without time limit until one of the events is signalled and answers 0 with its
// position in the list; when several are signalled, the lowest position wins. An auto-reset event
// that ends the wait is reset by it. Errors: EINVAL for an empty list, otherwise the system's
// error for a failed wait. The events must live until the wait returns. Any thread.
int WaitForAny(std::span<CWaitableEvent* const> events, std::size_t& index);

} // namespace Platform
