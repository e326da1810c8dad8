#pragma once

#include "protocol/Trace.h"

#include <wx/timer.h>

namespace Tarn
{

// The one-shot timeout of a protocol driver: a toolkit timer that is its own owner and turns its
// notification into OnTimeout. Needs a toolkit application object (a console one will do); starts,
// stops and notifies on the GUI thread. Tests call Notify directly instead of waiting.
class CTimeoutHandler : public wxTimer
{
public:
    CTimeoutHandler() = default;

    // The answer that the driver waits for has not come.
    virtual void OnTimeout() = 0;

    // Starts the timer once, restarting it if it runs; answers whether it started.
    bool StartTimeout(int milliseconds) { return Start(milliseconds, wxTIMER_ONE_SHOT); }
    void StopTimeout()
    {
        if (IsRunning())
            Stop();
    }

    void Notify() override
    {
        TARN_TRACE(kTraceProtocol, "timeout: no answer within %d ms", GetInterval());
        OnTimeout();
    }
};

} // namespace Tarn
