#pragma once

namespace Tarn
{

// The trace mask of the message layer and its protocols: frames in and out in short form, port
// connections and errors, timeouts. Switched on with WXTRACE=cendra-protocol.
inline constexpr char kTraceProtocol[] = "cendra-protocol";

} // namespace Tarn
