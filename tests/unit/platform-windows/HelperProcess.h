#pragma once

#include "platform/windows/Owned.h"

#include <string>

// Where platform_helper lies: beside the test program.
inline std::wstring HelperPath()
{
    wchar_t self[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::wstring program(self, length);
    return program.substr(0, program.find_last_of(L'\\') + 1) + L"platform_helper.exe";
}

// Runs platform_helper as another process and waits for it: its exit code, or -1 when it could
// not be started.
inline int RunHelper(const std::wstring& arguments)
{
    const std::wstring program = HelperPath();
    std::wstring line = L"\"" + program + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          nullptr, &startup, &started))
    {
        return -1;
    }
    const Platform::Windows::CUniqueHandle process(started.hProcess);
    const Platform::Windows::CUniqueHandle thread(started.hThread);
    ::WaitForSingleObject(process.Get(), INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(process.Get(), &code);
    return static_cast<int>(code);
}
