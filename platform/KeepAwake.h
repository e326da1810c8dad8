#pragma once

namespace Platform
{

// Asks the system not to go to sleep on its own while the request stands (a suspend that the user
// asks for is not blocked). At most one request is held by the process: SetKeepAwake(true) while
// one is held changes nothing, SetKeepAwake(false) releases it. Silent when the system offers no
// such service. Called on the GUI thread. On Windows the request is that thread's execution state
// (SetThreadExecutionState with ES_CONTINUOUS | ES_SYSTEM_REQUIRED, then ES_CONTINUOUS alone).
void SetKeepAwake(bool keep);

} // namespace Platform
