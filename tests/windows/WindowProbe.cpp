// Starts the Windows program and reads its window as a user sees it, from another process of the
// same Wine prefix (AT-SPI does not see Wine's windows): the texts of the static texts and buttons
// with WM_GETTEXT, then the driver question that follows with no driver version recorded. When
// the question is up it writes <ready file> and waits up to 20 s for <shot file>, so that the
// caller can take a screenshot; then it answers No and closes the window. The texts looked for
// are the English ones, or those of <texts file>: UTF-8, one a line, the status line, the
// question's first sentence and the label of its No button, in the language of the run.
// Usage: window_probe <program.exe> <ready file> <shot file> [<texts file>]. Exit status 0 when
// all was seen.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>
#include <windows.h>

namespace
{

constexpr DWORD kPollMs = 50;
constexpr DWORD kWindowLimitMs = 15000;

struct Found
{
    DWORD process;
    std::vector<HWND> windows;
};

BOOL CALLBACK CollectTopLevel(HWND window, LPARAM param)
{
    auto* found = reinterpret_cast<Found*>(param);
    DWORD process = 0;
    ::GetWindowThreadProcessId(window, &process);
    if (process == found->process && ::IsWindowVisible(window))
        found->windows.push_back(window);
    return TRUE;
}

BOOL CALLBACK CollectChild(HWND window, LPARAM param)
{
    reinterpret_cast<std::vector<HWND>*>(param)->push_back(window);
    return TRUE;
}

std::wstring Text(HWND window)
{
    wchar_t buffer[512] = {};
    ::SendMessageW(window, WM_GETTEXT, sizeof buffer / sizeof buffer[0],
                   reinterpret_cast<LPARAM>(buffer));
    return buffer;
}

std::wstring ClassOf(HWND window)
{
    wchar_t buffer[64] = {};
    ::GetClassNameW(window, buffer, sizeof buffer / sizeof buffer[0]);
    return buffer;
}

std::vector<HWND> Children(HWND window)
{
    std::vector<HWND> children;
    ::EnumChildWindows(window, CollectChild, reinterpret_cast<LPARAM>(&children));
    return children;
}

std::vector<HWND> TopLevels(DWORD process)
{
    Found found{process, {}};
    ::EnumWindows(CollectTopLevel, reinterpret_cast<LPARAM>(&found));
    return found.windows;
}

HWND ChildWithText(HWND window, const std::wstring& text)
{
    for (HWND child : Children(window))
        if (Text(child) == text)
            return child;
    return nullptr;
}

std::wstring WindowsPath(const char* path)
{
    std::wstring wide = L"Z:";
    for (const char* c = path; *c; ++c)
        wide += *c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(*c));
    return wide;
}

std::wstring FromUTF8(const std::string& text)
{
    std::wstring wide(text.size(), L'\0');
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                             wide.data(), static_cast<int>(wide.size()));
    wide.resize(length > 0 ? length : 0);
    return wide;
}

// The texts of the run's language: the status line, the question's first sentence, its No.
struct Texts
{
    std::wstring status = L"Please connect your Cendra to the USB port.";
    std::wstring question =
        L"It is recommended that you install the latest version of the Harrik USB Driver.";
    std::wstring no = L"&No";
};

Texts ReadTexts(const char* path)
{
    Texts texts;
    std::ifstream file(path);
    std::string status, question, no;
    if (std::getline(file, status) && std::getline(file, question) && std::getline(file, no))
        texts = Texts{FromUTF8(status), FromUTF8(question), FromUTF8(no)};
    else
        std::fprintf(stderr, "window_probe: %s does not hold three texts\n", path);
    return texts;
}

bool Exists(const char* path)
{
    return ::GetFileAttributesW(WindowsPath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

BOOL CALLBACK PrintTopLevel(HWND window, LPARAM)
{
    DWORD process = 0;
    ::GetWindowThreadProcessId(window, &process);
    std::fprintf(stderr, "  top-level of process %lu: %ls \"%ls\"%s\n", process,
                 ClassOf(window).c_str(), Text(window).c_str(),
                 ::IsWindowVisible(window) ? "" : " (hidden)");
    for (HWND child : Children(window))
        std::fprintf(stderr, "    %ls \"%ls\"\n", ClassOf(child).c_str(), Text(child).c_str());
    return TRUE;
}

int Fail(const char* what, PROCESS_INFORMATION& started)
{
    std::fprintf(stderr, "window_probe: %s (program: process %lu)\n", what, started.dwProcessId);
    ::EnumWindows(PrintTopLevel, 0);
    ::TerminateProcess(started.hProcess, 1);
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 5)
    {
        std::fprintf(stderr,
                     "usage: window_probe <program.exe> <ready file> <shot file> [<texts file>]\n");
        return 2;
    }
    const Texts texts = argc == 5 ? ReadTexts(argv[4]) : Texts{};
    // No driver version recorded: the question must come.
    ::RegDeleteKeyW(HKEY_CLASSES_ROOT, L"SOFTWARE\\Harrik\\Harrik USB Driver");

    std::wstring command = L"\"" + WindowsPath(argv[1]) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &started))
    {
        std::fprintf(stderr, "window_probe: the program does not start (error %lu)\n",
                     ::GetLastError());
        return 1;
    }

    const std::wstring expected[] = {texts.status, L"v0.98", L"b212"};
    HWND frame = nullptr;
    bool allSeen = false;
    for (DWORD waited = 0; waited < kWindowLimitMs && !allSeen; waited += kPollMs)
    {
        ::Sleep(kPollMs);
        for (HWND window : TopLevels(started.dwProcessId))
        {
            bool all = true;
            for (const std::wstring& text : expected)
                all = all && ChildWithText(window, text) != nullptr;
            if (all)
            {
                frame = window;
                allSeen = true;
            }
        }
    }
    if (!allSeen)
        return Fail("the window with its texts did not appear", started);
    const ULONGLONG shown = ::GetTickCount64();
    std::printf("window: \"%ls\", texts seen\n", Text(frame).c_str());

    HWND question = nullptr;
    for (DWORD waited = 0; waited < kWindowLimitMs && !question; waited += kPollMs)
    {
        ::Sleep(kPollMs);
        // The window is a dialog too: the question is the message box that it owns.
        for (HWND window : TopLevels(started.dwProcessId))
            if (window != frame && ClassOf(window) == L"#32770" &&
                ::GetWindow(window, GW_OWNER) == frame)
                question = window;
    }
    if (!question)
        return Fail("the driver question did not appear", started);
    std::printf("driver question %llu ms after the texts were seen\n", ::GetTickCount64() - shown);
    for (HWND child : Children(question))
        if (!Text(child).empty())
            std::printf("  %ls: \"%ls\"\n", ClassOf(child).c_str(), Text(child).c_str());
    // The question's text stands in one control; its first sentence is looked for.
    bool asks = false;
    for (HWND child : Children(question))
        asks = asks || Text(child).rfind(texts.question, 0) == 0;
    if (!asks)
        return Fail("the question does not ask about the driver", started);
    const HWND no = ChildWithText(question, texts.no);
    if (!no || !::IsWindowEnabled(no))
        return Fail("the question has no enabled No button", started);

    const HANDLE ready = ::CreateFileW(WindowsPath(argv[2]).c_str(), GENERIC_WRITE, 0, nullptr,
                                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (ready != INVALID_HANDLE_VALUE)
        ::CloseHandle(ready);
    for (DWORD waited = 0; waited < 20000 && !Exists(argv[3]); waited += kPollMs)
        ::Sleep(kPollMs);

    ::SendMessageW(no, BM_CLICK, 0, 0);
    ::PostMessageW(frame, WM_SYSCOMMAND, SC_CLOSE, 0);
    if (::WaitForSingleObject(started.hProcess, 20000) != WAIT_OBJECT_0)
        return Fail("the program did not end after its window was closed", started);
    DWORD code = 1;
    ::GetExitCodeProcess(started.hProcess, &code);
    std::printf("the program ended with %lu\n", code);
    return code == 0 ? 0 : 1;
}
