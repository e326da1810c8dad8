#include "platform/ElevatedRun.h"

#include "platform/windows/Owned.h"
#include "platform/windows/Text.h"
#include "platform/windows/Win32Errors.h"

#include <cerrno>
#include <objbase.h>
#include <shellapi.h>

namespace Platform
{

namespace
{

// One argument as the started program's runtime splits its command line: in quotes, with the
// backslashes before a quote (and before the closing one) doubled and the quote escaped, so
// that the program gets exactly the text given.
void AppendQuoted(std::wstring& line, const std::wstring& argument)
{
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : argument)
    {
        if (c == L'\\')
        {
            ++backslashes;
            continue;
        }
        if (c == L'"')
        {
            line.append(2 * backslashes + 1, L'\\');
        }
        else
        {
            line.append(backslashes, L'\\');
        }
        backslashes = 0;
        line += c;
    }
    line.append(2 * backslashes, L'\\');
    line += L'"';
}

// The shell's execution wants COM on the calling thread; it is given back as it was found.
class CComApartment
{
public:
    CComApartment()
        : m_started(SUCCEEDED(
              ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)))
    {
    }
    ~CComApartment()
    {
        if (m_started)
        {
            ::CoUninitialize();
        }
    }
    CComApartment(const CComApartment&) = delete;
    CComApartment& operator=(const CComApartment&) = delete;

private:
    const bool m_started;
};

} // namespace

int RunElevatedAndWait(const std::string& program, const std::vector<std::string>& arguments,
                       const std::string& workingFolder, int& exitCode)
{
    const std::wstring file = Windows::Widen(program);
    std::wstring parameters;
    for (const std::string& argument : arguments)
    {
        if (!parameters.empty())
        {
            parameters += L' ';
        }
        AppendQuoted(parameters, Windows::Widen(argument));
    }
    const std::wstring directory = Windows::Widen(workingFolder);

    const CComApartment apartment;
    SHELLEXECUTEINFOW execution{};
    execution.cbSize = sizeof execution;
    // The process handle to wait on; no message box of the shell's own when the start fails.
    execution.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    execution.lpVerb = L"runas";
    execution.lpFile = file.c_str();
    execution.lpParameters = parameters.c_str();
    execution.lpDirectory = directory.empty() ? nullptr : directory.c_str();
    execution.nShow = SW_SHOW;
    // A user who refuses the elevation fails it with ERROR_CANCELLED.
    if (!::ShellExecuteExW(&execution))
    {
        return Windows::LastError();
    }
    const Windows::CUniqueHandle process(execution.hProcess);
    if (!process)
    {
        return ECHILD;
    }
    if (::WaitForSingleObject(process.Get(), INFINITE) != WAIT_OBJECT_0)
    {
        return Windows::LastError();
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.Get(), &code))
    {
        return Windows::LastError();
    }
    exitCode = static_cast<int>(code);
    return 0;
}

} // namespace Platform
