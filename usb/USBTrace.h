#pragma once

#include "protocol/Trace.h"

namespace Kelm::USB
{

// The trace mask of the USB side: arrivals, removals and their capability answers, opens and
// closes, power changes, transfer failures. Switched on with WXTRACE=cendra-usb. Traced on the GUI
// thread only: the manager's threads post what they see and it is traced where it is handled. (The
// toolkit would take a trace from another thread safely, but would hold it back until the GUI
// thread next runs idle, after lines that came later.)
inline constexpr char kTraceUSB[] = "cendra-usb";

} // namespace Kelm::USB
