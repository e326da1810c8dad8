#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <wx/app.h>
#include <wx/evtloop.h>

namespace TestSupport
{

// The GUI thread's event loop, one for the whole run, as in the program: the USB manager's threads
// wake whichever loop is active, so a loop must not go away while they may be doing so. Never
// freed; it stays reachable until the process ends.
inline wxEventLoopBase& GuiLoop()
{
    static wxEventLoopBase* const loop = []
    {
        wxEventLoopBase* created = new wxEventLoop;
        wxEventLoopBase::SetActive(created);
        return created;
    }();
    return *loop;
}

// Runs the event loop on this thread (timers, queued events, and with idle the toolkit's idle
// handling, so deferred deletions) until done() holds or the limit passes; answers done().
inline bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
                     bool idle = false)
{
    using Clock = std::chrono::steady_clock;
    wxEventLoopBase& loop = GuiLoop();
    const auto deadline = Clock::now() + limit;
    for (;;)
    {
        wxTheApp->ProcessPendingEvents();
        if (idle)
            wxTheApp->ProcessIdle();
        if (done())
            return true;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        // Events queued from other threads wake the loop; the cap only bounds a missed wake-up.
        loop.DispatchTimeout(static_cast<unsigned long>(std::min<long long>(left.count(), 20)));
    }
}

// Lets queued events run for a while, for checks that something does not happen.
inline void RunFor(std::chrono::milliseconds duration)
{
    RunUntil([] { return false; }, duration);
}

} // namespace TestSupport
