// Another process for the tests of the Windows services:
//   platform_helper post <window> <message> <wParam> <lParam>   posts a message to a window
//   platform_helper broadcast <message> <wParam>                posts it to every top-level window
//   platform_helper record <file> <exit code> [arguments...]    writes the working folder and the
//                                                               arguments, a line each (UTF-8),
//                                                               and exits with the code
#include "platform/windows/Text.h"

#include <cstdio>
#include <cwchar>
#include <string>
#include <windows.h>

namespace
{

unsigned long long Number(const wchar_t* text)
{
    return std::wcstoull(text, nullptr, 0);
}

int Record(int count, wchar_t** arguments)
{
    FILE* file = _wfopen(arguments[2], L"wb");
    if (!file)
    {
        return 100;
    }
    wchar_t folder[MAX_PATH];
    ::GetCurrentDirectoryW(MAX_PATH, folder);
    std::fprintf(file, "%s\n", Platform::Windows::Narrow(folder).c_str());
    for (int i = 4; i < count; ++i)
    {
        std::fprintf(file, "%s\n", Platform::Windows::Narrow(arguments[i]).c_str());
    }
    std::fclose(file);
    return static_cast<int>(Number(arguments[3]));
}

} // namespace

int main()
{
    int count = 0;
    wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!arguments || count < 2)
    {
        return 101;
    }
    const std::wstring command = arguments[1];
    if (command == L"post" && count == 6)
    {
        const auto window = reinterpret_cast<HWND>(static_cast<ULONG_PTR>(Number(arguments[2])));
        return ::PostMessageW(window, static_cast<UINT>(Number(arguments[3])),
                              static_cast<WPARAM>(Number(arguments[4])),
                              static_cast<LPARAM>(Number(arguments[5])))
                   ? 0
                   : 102;
    }
    if (command == L"broadcast" && count == 4)
    {
        return ::PostMessageW(HWND_BROADCAST, static_cast<UINT>(Number(arguments[2])),
                              static_cast<WPARAM>(Number(arguments[3])), 0)
                   ? 0
                   : 103;
    }
    if (command == L"record" && count >= 4)
    {
        return Record(count, arguments);
    }
    return 104;
}
