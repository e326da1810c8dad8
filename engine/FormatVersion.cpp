#include "engine/FormatVersion.h"

wxString FormatVersion(std::uint16_t version, std::uint16_t build)
{
    wxString suffix;
    if (version % 2 != 0)
        suffix = wxString::Format(", build %d", static_cast<int>(build));
    // The decimal point must not follow the user's locale: the instrument shows "v0.98" too.
    return "v" + wxString::FromCDouble(version / 100.0, 2) + suffix;
}
