#include "app/DriverVersion.h"

#include "platform/Registry.h"

#include <cerrno>
#include <limits>
#include <locale.h>
#include <stdlib.h>
#include <string>
#include <wchar.h>

namespace
{

// Where the USB driver records its version, under the classes root.
constexpr char kDriverKey[] = "\\SOFTWARE\\Harrik\\Harrik USB Driver";
constexpr char kDriverVersionValue[] = "Version";
// The most of the recorded version that is read, in UTF-16 units as the driver writes it.
constexpr std::size_t kMaxDriverVersionLength = 512;

using Limits = std::numeric_limits<std::int32_t>;

// The numbers are read in the "C" locale whatever the user's is. glibc answers its built-in object
// for "C" without allocating, so this cannot fail; the Windows C runtime makes one, kept for the
// run.
#ifdef _WIN32
_locale_t CLocale()
{
    static const _locale_t locale = ::_create_locale(LC_ALL, "C");
    return locale;
}

// The runtime's import library has no wide strtod with a locale: the narrow one reads a copy in
// which every character outside ASCII, none of which a number holds, stops the number.
double ReadDouble(const wchar_t* start, wchar_t** end)
{
    std::string narrow;
    for (const wchar_t* c = start; *c; ++c)
        narrow += *c < 0x80 ? static_cast<char>(*c) : '?';
    char* narrowEnd = nullptr;
    const double value = ::_strtod_l(narrow.c_str(), &narrowEnd, CLocale());
    *end = const_cast<wchar_t*>(start) + (narrowEnd - narrow.c_str());
    return value;
}

long long ReadLongLong(const wchar_t* start, wchar_t** end)
{
    return ::_wcstoi64_l(start, end, 10, CLocale());
}
#else
locale_t CLocale()
{
    static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
    return locale;
}

double ReadDouble(const wchar_t* start, wchar_t** end)
{
    return ::wcstod_l(start, end, CLocale());
}

long long ReadLongLong(const wchar_t* start, wchar_t** end)
{
    return ::wcstoll_l(start, end, 10, CLocale());
}
#endif

std::int32_t ReadHundredths(const wxString& text)
{
    const wchar_t* start = text.wc_str();
    wchar_t* end = nullptr;
    errno = 0;
    const double value = ReadDouble(start, &end);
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
    const long long value = ReadLongLong(start, &end);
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

wxString ReadRecordedDriverVersion()
{
    std::string recorded;
    if (Platform::ReadRegistryText(Platform::RegistryRoot::ClassesRoot, kDriverKey,
                                   kDriverVersionValue, recorded) != 0)
        recorded.clear();
    wxString text = wxString::FromUTF8(recorded.substr(0, recorded.find('\0')));
    text.Truncate(kMaxDriverVersionLength);
    return text;
}
