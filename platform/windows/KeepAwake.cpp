#include "platform/KeepAwake.h"

#include "platform/Locking.h"

#include <windows.h>

namespace Platform
{

namespace
{

CMutex g_mutex;
bool g_held GUARDED_BY(g_mutex) = false;

} // namespace

// The request is the calling thread's execution state; the GUI thread makes and ends it.
void SetKeepAwake(bool keep)
{
    CLock lock(g_mutex);
    if (keep == g_held)
    {
        return;
    }
    const EXECUTION_STATE state = keep ? ES_CONTINUOUS | ES_SYSTEM_REQUIRED : ES_CONTINUOUS;
    if (::SetThreadExecutionState(state) != 0)
    {
        g_held = keep;
    }
}

} // namespace Platform
