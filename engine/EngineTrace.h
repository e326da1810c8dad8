#pragma once

#include "protocol/Trace.h"

// The trace mask of the update engine and the image transfer driver: their state changes, by the
// numbers that their texts show. Switched on with WXTRACE=cendra-engine.
inline constexpr char kTraceEngine[] = "cendra-engine";
