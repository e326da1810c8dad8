/*
 * Starts the toolkit around a googletest run, collects what it logs, and gives the tests a main
 * window whose text calls are recorded. Run installs the application object and the log target
 * before any test executes; the log target fills a list shared by the whole program, which
 * TakeLoggedProblems empties. A test that makes its own window ends with DestroyFrame, which
 * relies on Settle to carry out the deferred deletion.
 */
#include "GuiTest.h"

#include "app/gui/GuiFiles.h"
#include "tests/support/SkipExit.h"
#include "tests/support/ToolkitAsserts.h"

#include <gtest/gtest.h>
#include <wx/fs_mem.h>
#include <wx/log.h>
#include <wx/stattext.h>
#ifdef _WIN32
#include <windows.h>
#endif

namespace GuiTest
{
namespace
{

std::vector<std::string> g_problems;

class CProblemLog : public wxLog
{
protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) override
    {
        // Lower levels are more severe in wxWidgets, so this keeps warnings and errors and drops
        // messages, info and debug output.
        if (level <= wxLOG_Warning)
            g_problems.push_back(msg.ToStdString());
    }
};

} // namespace

#ifdef _WIN32
// The driver as the window's check finds it installed, in the registry of the system (of the Wine
// prefix, here), for as long as the tests run.
class CDriverRecord
{
public:
    CDriverRecord()
    {
        HKEY key = nullptr;
        if (::RegCreateKeyExW(HKEY_CLASSES_ROOT, kKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                              nullptr) == ERROR_SUCCESS)
        {
            // An array rather than a pointer, so that sizeof counts the terminating null that
            // REG_SZ data includes: 7 characters, 14 bytes.
            static const wchar_t version[] = L"3.02_4";
            ::RegSetValueExW(key, L"Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(version),
                             sizeof version);
            ::RegCloseKey(key);
        }
    }
    ~CDriverRecord() { ::RegDeleteKeyW(HKEY_CLASSES_ROOT, kKey); }

private:
    static constexpr const wchar_t* kKey = L"SOFTWARE\\Harrik\\Harrik USB Driver";
};
#endif

int Run(int argc, char** argv, wxApp* app, const std::vector<std::string>& toolkitArgs)
{
#ifdef _WIN32
    const CDriverRecord driver;
#endif
    // Takes googletest's own options out of argv; of what is left, only the program name goes on
    // to the toolkit.
    testing::InitGoogleTest(&argc, argv);
    std::vector<std::string> words{argv[0]};
    words.insert(words.end(), toolkitArgs.begin(), toolkitArgs.end());
    std::vector<char*> args;
    // The pointers lead into the strings of words, which must not change from here on. Three
    // toolkitArgs give a count of 4 and five pointers, the last null.
    for (std::string& word : words)
        args.push_back(word.data());
    args.push_back(nullptr);
    int count = static_cast<int>(words.size());

    // Must come before wxEntryStart, which otherwise would look for an application object of its
    // own making.
    wxApp::SetInstance(app);
    if (!wxEntryStart(count, args.data()))
    {
        std::fprintf(stderr, "the toolkit did not start (no display?)\n");
        return 1;
    }
    TestSupport::FailOnToolkitAssert();
    // SetActiveTarget hands back the previous target, which the caller then owns.
    delete wxLog::SetActiveTarget(new CProblemLog);
    if (!wxTheApp->CallOnInit())
    {
        std::fprintf(stderr, "OnInit failed\n");
        return 1;
    }
    const int result = Test::ExitCode(RUN_ALL_TESTS());
    wxEntryCleanup();
    return result;
}

std::vector<std::string> TakeLoggedProblems()
{
    return std::exchange(g_problems, {});
}

void Settle()
{
    // Handling one event can queue others, so a single pass may not be enough; the fixed count
    // keeps this from looping forever.
    for (int i = 0; i < 5; ++i)
    {
        wxTheApp->ProcessPendingEvents();
        wxTheApp->ProcessIdle();
        wxYield();
    }
}

void DestroyFrame(CImageTransferFrame* frame)
{
    frame->Destroy();
    // Destroy only schedules a top-level window for deletion, so it has to be gone before its
    // layout is unloaded.
    Settle();
    wxXmlResource::Get()->Unload(wxString("memory:") + kGuiLayoutName);
    for (const XrcFile& file : GuiXrcFiles())
        wxMemoryFSHandler::RemoveFile(file.name);
}

// Calls made while the base constructor runs do not reach the overrides below, so calls starts out
// empty.
CRecordingFrame::CRecordingFrame()
    : CImageTransferFrame("Cendra OS Update", wxDefaultPosition, wxDefaultSize)
{
}

void CRecordingFrame::ShowMessage(const wxString& text)
{
    // Recorded before the base class acts, so that calls it makes in turn are listed after this
    // one.
    calls.push_back("ShowMessage: " + text.ToStdString());
    CImageTransferFrame::ShowMessage(text);
}

void CRecordingFrame::SetStatusText(const wxString& text)
{
    calls.push_back("SetStatusText: " + text.ToStdString());
    CImageTransferFrame::SetStatusText(text);
}

void CRecordingFrame::SetOSVersionText(const wxString& text)
{
    calls.push_back("SetOSVersionText: " + text.ToStdString());
    CImageTransferFrame::SetOSVersionText(text);
}

namespace
{

wxString Label(wxWindow* frame, const char* xrcId)
{
    const wxStaticText* text = Find<wxStaticText>(frame, xrcId);
    // A missing control yields a text such as "(no ID_STATIC_TEXT)", which shows up in the failed
    // comparison instead of a crash.
    return text ? text->GetLabel() : wxString("(no ") + xrcId + ")";
}

} // namespace

wxString StatusText(wxWindow* frame)
{
    return Label(frame, "ID_STATIC_TEXT");
}

wxString OSText(wxWindow* frame)
{
    return Label(frame, "ID_OS_STATIC_TEXT");
}

} // namespace GuiTest
