#include "platform/DeviceEnumeration.h"

#include "platform/windows/DeviceBackend.h"

#include <cctype>
#include <cerrno>
#include <utility>

namespace Platform
{

namespace
{

// "{CB3ED981-6125-4047-BC2A-292E370CC89A}", either letter case, into the system's GUID.
bool ParseClassGuid(std::string_view text, GUID& guid)
{
    static constexpr std::string_view kPattern = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
    if (text.size() != kPattern.size())
    {
        return false;
    }
    unsigned char digits[32];
    std::size_t count = 0;
    for (std::size_t i = 0; i < kPattern.size(); ++i)
    {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (kPattern[i] != 'x')
        {
            if (c != static_cast<unsigned char>(kPattern[i]))
            {
                return false;
            }
            continue;
        }
        if (!std::isxdigit(c))
        {
            return false;
        }
        digits[count++] =
            static_cast<unsigned char>(std::isdigit(c) ? c - '0' : std::toupper(c) - 'A' + 10);
    }
    auto field = [&digits](std::size_t first, std::size_t length)
    {
        unsigned long long value = 0;
        for (std::size_t i = first; i < first + length; ++i)
        {
            value = value << 4 | digits[i];
        }
        return value;
    };
    guid.Data1 = static_cast<unsigned long>(field(0, 8));
    guid.Data2 = static_cast<unsigned short>(field(8, 4));
    guid.Data3 = static_cast<unsigned short>(field(12, 4));
    for (std::size_t i = 0; i < 8; ++i)
    {
        guid.Data4[i] = static_cast<unsigned char>(field(16 + 2 * i, 2));
    }
    return true;
}

} // namespace

int EnumerateDevices(std::string_view classGuid, std::vector<std::string>& paths,
                     std::vector<int>* skipped)
{
    paths.clear();
    if (skipped)
    {
        skipped->clear();
    }
    GUID wanted;
    if (!ParseClassGuid(classGuid, wanted))
    {
        return EINVAL;
    }
    std::vector<int> failures;
    for (const Windows::IDeviceBackend* backend : Windows::Backends())
    {
        if (const int error = backend->Enumerate(wanted, paths, failures))
        {
            return error;
        }
    }
    if (skipped)
    {
        *skipped = std::move(failures);
    }
    return 0;
}

} // namespace Platform
