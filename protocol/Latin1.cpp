#include "protocol/Latin1.h"

#include <wx/strconv.h>

namespace Tarn
{

wxString FromLatin1(std::string_view bytes)
{
    // Every byte is a character of Latin-1: the conversion cannot fail, and embedded zero bytes
    // are kept.
    return wxString(bytes.data(), wxConvISO8859_1, bytes.size());
}

} // namespace Tarn
