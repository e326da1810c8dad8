// Drives the Windows program as a user would, from another process of the same Wine prefix:
// records the driver version that the program asks for (so no driver question comes), starts the
// program and carries out the steps given, in order. On the way it prints what the window shows,
// one line per change: "text <static text>", "gauge <position>", "button <label>
// enabled|disabled", and "alert <text>" for the texts of a message box. Short-lived texts may be
// missed by polling; the program's trace (WXTRACE), which goes to the probe's error output, and
// the simulated instrument's log have the whole road.
// Steps:
//   update          wait for Update to be enabled, press it
//   wait:<text>     wait for a static text
//   mark:<file>     create the file (for the caller to act on)
//   await:<file>    wait for the file to exist
//   done            wait for "Update completed successfully." and Done, press Done, and wait for
//                   the program to end
//   alert:<title>   wait for a message box of that title that the window owns, press its OK
//   answer:<button> wait for a message box that the window owns, press the button of that label
//   driver          print "driver <version>", the driver version recorded in the registry
//   close           close the window and wait for the program to end
// With --no-driver first, no driver version is recorded before the program starts (the driver
// question comes).
// Usage: update_probe [--no-driver] <program.exe> <step>... Exit status 0 when every step was
// seen through and the program ended with 0.
#include "tests/windows/ProbeSupport.h"

#include <cstdio>
#include <map>
#include <string>
#include <vector>
#include <windows.h>
// clang-format off: the common controls need the declarations of windows.h first.
#include <commctrl.h>
// clang-format on

namespace
{

using Probe::Children;
using Probe::ClassOf;
using Probe::CollectChild;
using Probe::Text;
using Probe::WindowsPath;

constexpr DWORD kPollMs = 10;
constexpr ULONGLONG kUpdateLimitMs = 180000;
constexpr const wchar_t* kDriverKey = L"SOFTWARE\\Harrik\\Harrik USB Driver";

struct Found
{
    DWORD process;
    HWND window;
};

BOOL CALLBACK FindFrame(HWND window, LPARAM param)
{
    auto* found = reinterpret_cast<Found*>(param);
    DWORD process = 0;
    ::GetWindowThreadProcessId(window, &process);
    if (process == found->process && ::IsWindowVisible(window) &&
        Text(window) == L"Cendra OS Update")
    {
        found->window = window;
        return FALSE;
    }
    return TRUE;
}

// What the window shows, and what changed since the last look.
class CWatch
{
public:
    explicit CWatch(HWND frame) : m_frame(frame) {}

    void Look()
    {
        std::vector<HWND> children;
        ::EnumChildWindows(m_frame, CollectChild, reinterpret_cast<LPARAM>(&children));
        for (HWND child : children)
        {
            const std::wstring kind = ClassOf(child);
            std::wstring now;
            if (kind == L"msctls_progress32")
                now = L"gauge " + std::to_wstring(::SendMessageW(child, PBM_GETPOS, 0, 0));
            else if (kind == L"Button")
                now = L"button " + Text(child) +
                      (::IsWindowEnabled(child) ? L" enabled" : L" disabled");
            else if (kind == L"Static" && !Text(child).empty())
                now = L"text " + Text(child);
            else
                continue;
            std::wstring& before = m_last[child];
            if (before != now)
            {
                before = now;
                std::printf("%ls\n", now.c_str());
                std::fflush(stdout);
            }
        }
    }

    // The enabled button of that label, or none.
    HWND Button(const std::wstring& label) const
    {
        std::vector<HWND> children;
        ::EnumChildWindows(m_frame, CollectChild, reinterpret_cast<LPARAM>(&children));
        for (HWND child : children)
            if (ClassOf(child) == L"Button" && Text(child) == label && ::IsWindowEnabled(child))
                return child;
        return nullptr;
    }

    bool Shows(const std::wstring& text) const
    {
        for (const auto& [child, last] : m_last)
            if (last == L"text " + text)
                return true;
        return false;
    }

private:
    HWND m_frame;
    std::map<HWND, std::wstring> m_last;
};

// A message box that the window owns, of that title (any, when empty).
struct Owned
{
    HWND owner;
    std::wstring title;
    HWND found;
};

BOOL CALLBACK FindOwnedBox(HWND window, LPARAM param)
{
    auto* owned = reinterpret_cast<Owned*>(param);
    if (::IsWindowVisible(window) && ClassOf(window) == L"#32770" &&
        ::GetWindow(window, GW_OWNER) == owned->owner &&
        (owned->title.empty() || Text(window) == owned->title))
    {
        owned->found = window;
        return FALSE;
    }
    return TRUE;
}

int Fail(const std::string& what, const PROCESS_INFORMATION& started)
{
    std::fprintf(stderr, "update_probe: %s\n", what.c_str());
    ::TerminateProcess(started.hProcess, 1);
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    const bool noDriver = argc > 1 && std::string(argv[1]) == "--no-driver";
    if (noDriver)
    {
        --argc;
        ++argv;
    }
    if (argc < 3)
    {
        std::fprintf(stderr, "usage: update_probe [--no-driver] <program.exe> <step>...\n");
        return 2;
    }
    if (noDriver)
        ::RegDeleteKeyW(HKEY_CLASSES_ROOT, kDriverKey);
    else
    {
        HKEY key = nullptr;
        const wchar_t version[] = L"3.02_4";
        if (::RegCreateKeyExW(HKEY_CLASSES_ROOT, kDriverKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                              &key, nullptr) != ERROR_SUCCESS ||
            ::RegSetValueExW(key, L"Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(version),
                             sizeof version) != ERROR_SUCCESS)
        {
            std::fprintf(stderr, "update_probe: the driver version cannot be recorded\n");
            return 1;
        }
        ::RegCloseKey(key);
    }

    // The probe's error output handed on as the program's, so that the program's trace (WXTRACE)
    // reaches whoever reads the probe's.
    std::wstring command = L"\"" + WindowsPath(argv[1]) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    const HANDLE self = ::GetCurrentProcess();
    ::DuplicateHandle(self, ::GetStdHandle(STD_ERROR_HANDLE), self, &startup.hStdError, 0, TRUE,
                      DUPLICATE_SAME_ACCESS);
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                          &startup, &started))
    {
        std::fprintf(stderr, "update_probe: the program does not start (error %lu)\n",
                     ::GetLastError());
        return 1;
    }
    const ULONGLONG start = ::GetTickCount64();
    auto waitFor = [&](auto done)
    {
        while (::GetTickCount64() - start < kUpdateLimitMs)
        {
            if (done())
                return true;
            ::Sleep(kPollMs);
        }
        return false;
    };

    Found found{started.dwProcessId, nullptr};
    if (!waitFor(
            [&]
            {
                ::EnumWindows(FindFrame, reinterpret_cast<LPARAM>(&found));
                return found.window != nullptr;
            }))
        return Fail("the window did not appear", started);
    CWatch watch(found.window);
    auto ended = [&]
    {
        if (::WaitForSingleObject(started.hProcess, 20000) != WAIT_OBJECT_0)
            return false;
        DWORD code = 1;
        ::GetExitCodeProcess(started.hProcess, &code);
        std::printf("ended %lu\n", code);
        std::fflush(stdout);
        return code == 0;
    };
    for (int i = 2; i < argc; ++i)
    {
        const std::string step = argv[i];
        const std::size_t colon = step.find(':');
        const std::string verb = step.substr(0, colon);
        const std::string argument = colon == std::string::npos ? "" : step.substr(colon + 1);
        const std::wstring wide(argument.begin(), argument.end());
        if (verb == "update" || verb == "done")
        {
            const std::wstring label = verb == "update" ? L"Update" : L"Done";
            HWND button = nullptr;
            if (!waitFor(
                    [&]
                    {
                        watch.Look();
                        button = watch.Button(label);
                        return button &&
                               (verb == "update" || watch.Shows(L"Update completed successfully."));
                    }))
                return Fail("no " + std::string(verb == "update" ? "Update" : "completed update"),
                            started);
            std::printf("press %ls\n", label.c_str());
            std::fflush(stdout);
            ::SendMessageW(button, BM_CLICK, 0, 0);
            if (verb == "done" && !ended())
                return Fail("Done did not end the program with 0", started);
        }
        else if (verb == "wait")
        {
            if (!waitFor(
                    [&]
                    {
                        watch.Look();
                        return watch.Shows(wide);
                    }))
                return Fail("no text " + argument, started);
        }
        else if (verb == "mark")
        {
            const HANDLE file =
                ::CreateFileW(WindowsPath(argument.c_str()).c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file == INVALID_HANDLE_VALUE)
                return Fail("cannot mark " + argument, started);
            ::CloseHandle(file);
        }
        else if (verb == "await")
        {
            if (!waitFor(
                    [&]
                    {
                        watch.Look();
                        return ::GetFileAttributesW(WindowsPath(argument.c_str()).c_str()) !=
                               INVALID_FILE_ATTRIBUTES;
                    }))
                return Fail("no " + argument, started);
        }
        else if (verb == "alert" || verb == "answer")
        {
            Owned owned{found.window, verb == "alert" ? wide : L"", nullptr};
            if (!waitFor(
                    [&]
                    {
                        ::EnumWindows(FindOwnedBox, reinterpret_cast<LPARAM>(&owned));
                        return owned.found != nullptr;
                    }))
                return Fail("no message box " + argument, started);
            std::vector<HWND> children;
            ::EnumChildWindows(owned.found, CollectChild, reinterpret_cast<LPARAM>(&children));
            HWND ok = nullptr;
            for (HWND child : children)
            {
                if (!Text(child).empty())
                    std::printf("alert %ls\n", Text(child).c_str());
                if (ClassOf(child) == L"Button" &&
                    Text(child) == (verb == "alert" ? L"OK" : wide) && ::IsWindowEnabled(child))
                    ok = child;
            }
            std::fflush(stdout);
            if (!ok)
                return Fail("the message box has no enabled button for " + step, started);
            ::SendMessageW(ok, BM_CLICK, 0, 0);
        }
        else if (verb == "driver")
        {
            wchar_t version[64] = {};
            DWORD size = sizeof version;
            ::RegGetValueW(HKEY_CLASSES_ROOT, kDriverKey, L"Version", RRF_RT_REG_SZ, nullptr,
                           version, &size);
            std::printf("driver %ls\n", version);
            std::fflush(stdout);
        }
        else if (verb == "close")
        {
            ::PostMessageW(found.window, WM_SYSCOMMAND, SC_CLOSE, 0);
            if (!ended())
                return Fail("the program did not end with 0 when closed", started);
        }
        else
            return Fail("unknown step " + step, started);
    }
    return 0;
}
