#pragma once

#include <functional>
#include <memory>

namespace Platform
{

enum class PowerChange
{
    Suspending, // the system is about to suspend
    Resumed     // the system has resumed from a suspend
};

// Reports the system's suspends and resumes. The callback runs on a thread of the platform layer,
// never two at a time, and must only hand the notice on (to the GUI thread, for instance). Where
// the system offers no such notices (no system bus) the object stays silent. On Windows they are
// WM_POWERBROADCAST with PBT_APMSUSPEND and PBT_APMRESUMEAUTOMATIC to the hidden window.
class CPowerNotices
{
public:
    using Callback = std::function<void(PowerChange)>;

    explicit CPowerNotices(Callback callback);
    // Once the destructor returns the callback is not running and is not called again.
    ~CPowerNotices();
    CPowerNotices(const CPowerNotices&) = delete;
    CPowerNotices& operator=(const CPowerNotices&) = delete;

    // Starts listening; every change announced after Start returns is reported. Answers true when
    // notices can come, false when the system offers none (which is not an error). Called once,
    // on the owner's thread; it may block briefly while it reaches the system.
    bool Start();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace Platform
