#include "app/DriverVersion.h"

#include <cerrno>
#include <limits>
#include <locale.h>
#include <wchar.h>

namespace
{

using Limits = std::numeric_limits<std::int32_t>;

// glibc answers its built-in object for "C" without allocating, so this cannot fail.
locale_t CLocale()
{
    static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
    return locale;
}

std::int32_t ReadHundredths(const wxString& text)
{
    const wchar_t* start = text.wc_str();
    wchar_t* end = nullptr;
    errno = 0;
    const double value = ::wcstod_l(start, &end, CLocale());
    if (end == start || errno == ERANGE)
        return 0;
    // The bounds are exact in double precision, and the comparisons are false for NaN, so only
    // products that truncate into the range get converted.
    const double product = value * 100.0;
    if (!(product > Limits::min() - 1.0 && product < Limits::max() + 1.0))
        return 0;
    return static_cast<std::int32_t>(product);
}

std::int32_t ReadInteger(const wxString& text)
{
    const wchar_t* start = text.wc_str();
    wchar_t* end = nullptr;
    errno = 0;
    const long long value = ::wcstoll_l(start, &end, 10, CLocale());
    if (end == start || errno == ERANGE || value < Limits::min() || value > Limits::max())
        return 0;
    return static_cast<std::int32_t>(value);
}

} // namespace

CDriverVersion::CDriverVersion(const wxString& text)
{
    const int separator = text.Find('_');
    if (separator == wxNOT_FOUND)
    {
        number = ReadHundredths(text);
        return;
    }
    number = ReadHundredths(text.Left(separator));
    revision = ReadInteger(text.Mid(separator + 1));
}

bool CDriverVersion::IsAtLeast(const CDriverVersion& required) const
{
    return number > required.number || (number == required.number && revision >= required.revision);
}
