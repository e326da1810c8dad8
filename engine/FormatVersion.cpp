#include "engine/FormatVersion.h"

#include <wx/translation.h>

wxString FormatVersion(std::uint16_t version, std::uint16_t build)
{
    // The decimal point must not follow the user's locale: the instrument shows "v0.98" too.
    const wxString number = wxString::FromCDouble(version / 100.0, 2);
    if (version % 2 == 0)
        return "v" + number;
    return wxString::Format(_("v%s, build %d"), number, static_cast<int>(build));
}
