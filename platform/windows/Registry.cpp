#include "platform/Registry.h"

#include "platform/windows/Owned.h"
#include "platform/windows/Text.h"
#include "platform/windows/Win32Errors.h"

#include <cerrno>
#include <optional>
#include <vector>

namespace Platform
{

namespace
{

constexpr std::size_t kMaxValueSize = 64 * 1024;

struct RegistryKeyTraits
{
    using Value = HKEY;
    static Value None() { return nullptr; }
    static bool IsValid(Value value) { return value != nullptr; }
    static void Close(Value value) { ::RegCloseKey(value); }
};

HKEY RootKey(RegistryRoot root)
{
    switch (root)
    {
    case RegistryRoot::ClassesRoot:
        return HKEY_CLASSES_ROOT;
    case RegistryRoot::CurrentUser:
        return HKEY_CURRENT_USER;
    case RegistryRoot::LocalMachine:
        return HKEY_LOCAL_MACHINE;
    }
    return nullptr;
}

// The same names as everywhere: one that could not be a key segment or a value is refused before
// the system sees it.
bool IsPlainName(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// The key's segments joined by single backslashes, or nullopt when one is not a plain name.
// HKEY_CLASSES_ROOT takes the key with the leading backslash that the driver's key is named with;
// the other roots refuse one (ERROR_BAD_PATHNAME), so there it is left out.
std::optional<std::wstring> KeyPath(RegistryRoot root, std::string_view subKey)
{
    std::string path;
    if (root == RegistryRoot::ClassesRoot && subKey.starts_with('\\'))
    {
        path = "\\";
    }
    while (!subKey.empty())
    {
        const std::size_t end = subKey.find('\\');
        const std::string_view segment = subKey.substr(0, end);
        subKey = end == std::string_view::npos ? std::string_view() : subKey.substr(end + 1);
        if (segment.empty())
        {
            continue;
        }
        if (!IsPlainName(segment))
        {
            return std::nullopt;
        }
        if (!path.empty() && !path.ends_with('\\'))
        {
            path += '\\';
        }
        path += segment;
    }
    return Windows::Widen(path);
}

} // namespace

int ReadRegistryText(RegistryRoot root, std::string_view subKey, std::string_view valueName,
                     std::string& text)
{
    const auto path = KeyPath(root, subKey);
    if (!path || !IsPlainName(valueName))
    {
        return EINVAL;
    }
    HKEY opened = nullptr;
    if (const LONG error = ::RegOpenKeyW(RootKey(root), path->c_str(), &opened))
    {
        return Windows::PortableError(static_cast<DWORD>(error));
    }
    const Windows::COwned<RegistryKeyTraits> key(opened);
    const std::wstring name = Windows::Widen(valueName);
    // A text of 64 KiB takes at most twice as many bytes in UTF-16, and its terminator two more.
    constexpr DWORD kLargestData = 2 * (kMaxValueSize + 1);
    std::vector<wchar_t> data;
    for (;;)
    {
        DWORD size = 0;
        if (const LONG error =
                ::RegQueryValueExW(key.Get(), name.c_str(), nullptr, nullptr, nullptr, &size))
        {
            return Windows::PortableError(static_cast<DWORD>(error));
        }
        if (size > kLargestData)
        {
            return EFBIG;
        }
        // Zero-filled and one unit longer, so that a text stored without terminator ends.
        data.assign(size / sizeof(wchar_t) + 1, L'\0');
        DWORD type = REG_SZ;
        const LONG error = ::RegQueryValueExW(key.Get(), name.c_str(), nullptr, &type,
                                              reinterpret_cast<BYTE*>(data.data()), &size);
        if (error == ERROR_MORE_DATA)
        {
            continue; // the value grew between the two calls
        }
        if (error)
        {
            return Windows::PortableError(static_cast<DWORD>(error));
        }
        break;
    }
    // The text is what comes before the first zero, whatever type the value was stored with.
    const std::string value = Windows::Narrow(std::wstring_view(data.data()));
    if (value.size() > kMaxValueSize)
    {
        return EFBIG;
    }
    text = value;
    return 0;
}

} // namespace Platform
