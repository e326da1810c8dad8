// Arbitrary text as the driver version that the driver installer records: the reading must
// never fail, versions must compare as a total order, and for plain ASCII text the reading must
// agree with the C library's narrow readers in the C locale.
#include "app/DriverVersion.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <stdlib.h>
#include <string>

namespace
{

void Require(bool condition)
{
    if (!condition)
        std::abort();
}

locale_t CLocale()
{
    static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
    return locale;
}

std::int32_t NarrowHundredths(const std::string& text)
{
    char* end = nullptr;
    errno = 0;
    const double value = ::strtod_l(text.c_str(), &end, CLocale());
    const double product = value * 100.0;
    if (end == text.c_str() || errno == ERANGE || !(product > -2147483649.0) ||
        !(product < 2147483648.0))
        return 0;
    return static_cast<std::int32_t>(product);
}

std::int32_t NarrowInteger(const std::string& text)
{
    char* end = nullptr;
    errno = 0;
    const long long value = ::strtoll_l(text.c_str(), &end, 10, CLocale());
    if (end == text.c_str() || errno == ERANGE ||
        value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max())
        return 0;
    return static_cast<std::int32_t>(value);
}

void CheckOrder(const CDriverVersion& a, const CDriverVersion& b)
{
    const bool same = a.number == b.number && a.revision == b.revision;
    Require(a.IsAtLeast(a));
    Require(a.IsAtLeast(b) || b.IsAtLeast(a));
    Require((a.IsAtLeast(b) && b.IsAtLeast(a)) == same);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    static const CDriverVersion required(kRequiredDriverVersion);

    // As the registry file would be read: UTF-8, and byte for byte as Latin-1.
    const CDriverVersion fromUtf8(wxString::FromUTF8(bytes.data(), bytes.size()));
    const CDriverVersion fromLatin1(wxString(bytes.data(), wxConvISO8859_1, bytes.size()));
    CheckOrder(fromUtf8, required);
    CheckOrder(fromLatin1, required);
    CheckOrder(fromUtf8, fromLatin1);

    bool ascii = true;
    for (const char c : bytes)
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii)
    {
        Require(fromUtf8.number == fromLatin1.number && fromUtf8.revision == fromLatin1.revision);
        const std::size_t separator = bytes.find('_');
        const std::int32_t number = NarrowHundredths(bytes.substr(0, separator));
        const std::int32_t revision =
            separator == std::string::npos ? 0 : NarrowInteger(bytes.substr(separator + 1));
        Require(fromUtf8.number == number && fromUtf8.revision == revision);
    }
    return 0;
}
