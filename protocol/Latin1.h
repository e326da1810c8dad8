#pragma once

#include <string_view>
#include <wx/string.h>

namespace Tarn
{

// A text that a device sent with one byte per character, such as a string descriptor whose UTF-16
// units were cut to their low bytes: read as Latin-1, so that bytes from 0x80 on become U+0080 to
// U+00FF in every build instead of stopping a debug build at the toolkit's ASCII assertion.
wxString FromLatin1(std::string_view bytes);

} // namespace Tarn
