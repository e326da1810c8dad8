#pragma once

// The trace mask of the update engine and the image transfer driver: their state changes and
// timeouts. Switched on with WXTRACE=cendra-engine.
inline constexpr char kTraceEngine[] = "cendra-engine";
