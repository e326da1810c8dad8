#pragma once

// What the probes need to read another process's windows, as a user sees them, under Wine.
#include <string>
#include <vector>
#include <windows.h>

namespace Probe
{

inline std::wstring Text(HWND window)
{
    wchar_t buffer[512] = {};
    ::SendMessageW(window, WM_GETTEXT, sizeof buffer / sizeof buffer[0],
                   reinterpret_cast<LPARAM>(buffer));
    return buffer;
}

inline std::wstring ClassOf(HWND window)
{
    wchar_t buffer[64] = {};
    ::GetClassNameW(window, buffer, sizeof buffer / sizeof buffer[0]);
    return buffer;
}

inline BOOL CALLBACK CollectChild(HWND window, LPARAM param)
{
    reinterpret_cast<std::vector<HWND>*>(param)->push_back(window);
    return TRUE;
}

inline std::vector<HWND> Children(HWND window)
{
    std::vector<HWND> children;
    ::EnumChildWindows(window, CollectChild, reinterpret_cast<LPARAM>(&children));
    return children;
}

// A Unix path as Wine's Windows programs name it: the Unix root is drive Z:.
inline std::wstring WindowsPath(const char* path)
{
    std::wstring wide = L"Z:";
    for (const char* c = path; *c; ++c)
        wide += *c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(*c));
    return wide;
}

} // namespace Probe
