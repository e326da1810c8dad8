// Stands in for the maker's USB driver installer: records the driver version where the updater's
// driver check reads it, and exits 0 (1 when the registry refuses), as the real one does once it
// has installed. It installs no driver.
#include <windows.h>

namespace
{

constexpr wchar_t kDriverKey[] = L"SOFTWARE\\Harrik\\Harrik USB Driver";
constexpr wchar_t kVersionValue[] = L"Version";
constexpr wchar_t kVersion[] = L"3.02_4";

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    HKEY key = nullptr;
    if (::RegCreateKeyExW(HKEY_CLASSES_ROOT, kDriverKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                          &key, nullptr) != ERROR_SUCCESS)
    {
        return 1;
    }
    const LONG written =
        ::RegSetValueExW(key, kVersionValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(kVersion),
                         static_cast<DWORD>(sizeof(kVersion)));
    ::RegCloseKey(key);
    return written == ERROR_SUCCESS ? 0 : 1;
}
