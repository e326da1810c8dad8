#pragma once

#include "protocol/Trace.h"

// The trace mask of the window: its texts, the gauge's values, the button, close requests, the
// driver check and the keep-awake request. Switched on with WXTRACE=cendra-app.
inline constexpr char kTraceApp[] = "cendra-app";
