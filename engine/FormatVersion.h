#pragma once

#include <cstdint>
#include <wx/string.h>

// The OS version text shown for an image or an instrument: "v0.98" for version 98. Odd versions
// are test releases and carry their build number: "v0.99, build 6".
wxString FormatVersion(std::uint16_t version, std::uint16_t build);
