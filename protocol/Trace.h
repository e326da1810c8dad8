#pragma once

#include <wx/log.h>

// The component of this program's log records; the toolkit's own carry "wx" and below. The
// toolkit's entry lowers the log level below trace in release builds, and the application lets this
// component's traces through again, so that WXTRACE works in every build while the toolkit's own
// debug messages stay as the build has them.
#define wxLOG_COMPONENT "cendra"

// The toolkit's trace with one mask per layer, switched on by the toolkit's WXTRACE variable (a
// comma-separated list of masks) and written to standard error. wxLogTrace alone formats its
// arguments before it looks at the mask, about a microsecond a call even when nothing is traced;
// the seams of the transfer see several calls per block, so the list of masks is looked at first.
#define TARN_TRACE(mask, ...)                                                                      \
    do                                                                                             \
    {                                                                                              \
        if (!wxLog::GetTraceMasks().empty())                                                       \
            wxLogTrace(mask, __VA_ARGS__);                                                         \
    } while (false)

namespace Tarn
{

// The message layer and its protocols: frames in and out in short form, port connections and
// errors, timeouts, the display driver's state changes.
inline constexpr char kTraceProtocol[] = "cendra-protocol";

} // namespace Tarn
