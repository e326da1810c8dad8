#include "app/DriverVersion.h"

#include "platform/Registry.h"

#include <cctype>
#include <cerrno>
#include <charconv>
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

// The runtime's own string-to-double conversions do not read hexadecimal numbers ("0x1p-2"), which
// the standard's do. from_chars reads both forms in no locale at all, but without the white space,
// the "+" and the "0x" in front: those are taken here. Every character outside ASCII, none of which
// a number holds, stops the number.
double ReadDouble(const wchar_t* start, wchar_t** end)
{
    *end = const_cast<wchar_t*>(start);
    const wchar_t* c = start;
    while (::_iswspace_l(*c, CLocale()))
        ++c;
    const bool negative = *c == L'-';
    if (*c == L'+' || *c == L'-')
        ++c;
    std::string narrow;
    for (const wchar_t* d = c; *d && *d < 0x80; ++d)
        narrow += static_cast<char>(*d);
    auto isHex = [&narrow](std::size_t i)
    { return i < narrow.size() && std::isxdigit(static_cast<unsigned char>(narrow[i])); };
    std::size_t first = 0;
    std::chars_format format = std::chars_format::general;
    if (narrow.size() > 2 && narrow[0] == '0' && (narrow[1] == 'x' || narrow[1] == 'X') &&
        (isHex(2) || (narrow[2] == '.' && isHex(3))))
    {
        first = 2;
        format = std::chars_format::hex;
    }
    // A second sign is no number; from_chars would take a "-".
    if (first < narrow.size() && narrow[first] == '-')
        return 0;
    double value = 0;
    const char* const begin = narrow.data() + first;
    const auto [stop, failure] =
        std::from_chars(begin, narrow.data() + narrow.size(), value, format);
    if (stop == begin)
        return 0;
    if (failure == std::errc::result_out_of_range)
        errno = ERANGE;
    *end = const_cast<wchar_t*>(c) + (stop - narrow.data());
    return negative ? -value : value;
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
