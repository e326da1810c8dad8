// An installer for the tests of the window's driver check, carried as BIN 105 in place of ours:
// in its working folder (the temp folder that the window starts it in) it notes that it started
// ("installer.started"), runs on while "installer.hold" is there (a minute at most), and ends
// with the number that "installer.exit" holds (0 without one). It records no driver version.
#include <cstdio>
#include <cwchar>
#include <windows.h>

namespace
{

bool Exists(const wchar_t* name)
{
    return ::GetFileAttributesW(name) != INVALID_FILE_ATTRIBUTES;
}

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    if (FILE* started = _wfopen(L"installer.started", L"wb"))
    {
        std::fclose(started);
    }
    for (int i = 0; i < 3000 && Exists(L"installer.hold"); ++i)
    {
        ::Sleep(20);
    }
    int code = 0;
    if (FILE* exit = _wfopen(L"installer.exit", L"rb"))
    {
        if (std::fscanf(exit, "%d", &code) != 1)
        {
            code = 99;
        }
        std::fclose(exit);
    }
    return code;
}
