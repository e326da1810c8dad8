#pragma once

// What the Windows driver check's test programs share: the window's registry record of the driver
// (in the Wine prefix), a temp folder of the program's own, named by TMP, a window that notes its
// status texts, and the question's expectation.
#include "app/Application.h"
#include "app/StatusTexts.h"
#include "tests/gui/app/GuiTest.h"
#include "tests/support/EventLoop.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>
#include <windows.h>
#include <wx/msgdlg.h>
#include <wx/testing.h>

namespace WindowsDriverTest
{

namespace fs = std::filesystem;

inline constexpr auto kPatience = std::chrono::seconds(30);
inline const wchar_t* const kDriverKey = L"SOFTWARE\\Harrik\\Harrik USB Driver";
inline const char* const kQuestion =
    "It is recommended that you install the latest version of the "
    "Harrik USB Driver.\n\nDo you want to start the installation now?";
inline const char* const kConnect = "Please connect your Cendra to the USB port.";
inline const char* const kInstallerName = "Harrik USB Driver v3.02_4 Setup.exe";

inline fs::path g_temp; // the test's own temp folder

inline fs::path Installer()
{
    return g_temp / kInstallerName;
}

// Records version as the installed driver's, as the driver's installation does; nullopt leaves no
// key at all.
inline void Record(const std::optional<std::wstring>& version)
{
    ::RegDeleteKeyW(HKEY_CLASSES_ROOT, kDriverKey);
    if (!version)
        return;
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_CLASSES_ROOT, kDriverKey, 0, nullptr, 0,
                                               KEY_SET_VALUE, nullptr, &key, nullptr));
    EXPECT_EQ(ERROR_SUCCESS,
              ::RegSetValueExW(key, L"Version", 0, REG_SZ,
                               reinterpret_cast<const BYTE*>(version->c_str()),
                               static_cast<DWORD>((version->size() + 1) * sizeof(wchar_t))));
    ::RegCloseKey(key);
}

// The recorded version, nullopt when there is no key or no value.
inline std::optional<std::wstring> Recorded()
{
    wchar_t text[256];
    DWORD size = sizeof text;
    if (::RegGetValueW(HKEY_CLASSES_ROOT, kDriverKey, L"Version", RRF_RT_REG_SZ, nullptr, text,
                       &size) != ERROR_SUCCESS)
        return std::nullopt;
    return std::wstring(text);
}

// Notes each text of the status line with whether a driver version is recorded at that moment, so
// that the order of the installer's work and the window's shows.
class CNotingFrame : public GuiTest::CRecordingFrame
{
public:
    void SetStatusText(const wxString& text) override
    {
        const std::optional<std::wstring> recorded = Recorded();
        noted.push_back(text.utf8_string() + " | driver " +
                        (recorded ? wxString(*recorded).utf8_string() : std::string("none")));
        GuiTest::CRecordingFrame::SetStatusText(text);
    }

    std::vector<std::string> noted;
};

// Expects the driver question over the window, exactly as it is asked, and answers it; counts the
// questions in *asked.
class CExpectQuestion : public wxExpectModalBase<wxMessageDialog, CExpectQuestion>
{
public:
    CExpectQuestion(int answer, int* asked) : m_answer(answer), m_asked(asked) {}

protected:
    int OnInvoked(wxMessageDialog* box) const override
    {
        ++*m_asked;
        EXPECT_EQ(box->GetMessage(), kQuestion);
        EXPECT_EQ(box->GetTitle(), "Cendra OS Update");
        EXPECT_EQ(box->GetMessageDialogStyle() & (wxYES_NO | wxICON_MASK),
                  wxYES_NO | wxICON_INFORMATION);
        return m_answer;
    }

private:
    int m_answer;
    int* m_asked;
};

class DriverCheck : public testing::Test
{
protected:
    void SetUp() override
    {
        for (const auto& entry : fs::directory_iterator(g_temp))
            fs::remove_all(entry.path());
    }
    void TearDown() override
    {
        if (frame)
            GuiTest::DestroyFrame(frame);
        frame = nullptr;
        Record(std::nullopt);
        GuiTest::TakeLoggedProblems();
    }

    // Opens the window and lets the driver check run, with the question answered as given when it
    // is asked; answers how often it was asked.
    int OpenAndCheck(std::optional<int> answer)
    {
        int asked = 0;
        const auto open = [&]
        {
            // Not shown: the check needs no window on the screen, and under Wine without a window
            // manager each shown window takes two seconds to go.
            frame = new CNotingFrame;
            // The check runs in the timer's handler: once the timer has fired, the question has
            // been asked or never will be.
            EXPECT_TRUE(TestSupport::RunUntil(
                [&] { return !frame->GetDriverCheckTimer().IsRunning(); }, kPatience, true));
        };
        if (answer)
        {
            wxTEST_DIALOG(open(), CExpectQuestion(*answer, &asked));
        }
        else
        {
            wxTestingModalHook hook(__FILE__, __LINE__);
            open();
        }
        return asked;
    }

    // Answers Yes when nothing can be started: the USB side is built anew, then the status line
    // tells of the installer that could not be started.
    void YesStartsNothing()
    {
        ASSERT_EQ(OpenAndCheck(wxID_YES), 1);
        RunWithoutBoxesFor(std::chrono::milliseconds(600));
        EXPECT_EQ(frame->noted,
                  (std::vector<std::string>{std::string(kConnect) + " | driver none",
                                            StatusTexts::DriverInstallerNotStarted().utf8_string() +
                                                " | driver none"}));
    }

    // Lets the window go on for a while, failing the test if it shows any box meanwhile.
    static void RunWithoutBoxesFor(std::chrono::milliseconds duration)
    {
        wxTestingModalHook hook(__FILE__, __LINE__);
        TestSupport::RunFor(duration);
    }

    CNotingFrame* frame = nullptr;
};

// The main of a test program: makes the temp folder, runs the tests and removes it.
inline int Run(int argc, char** argv)
{
    // A temp folder of the test's own, which the system names to the window: set before the
    // toolkit starts any thread.
    wchar_t system[MAX_PATH + 1];
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, system);
    if (length == 0 || length > MAX_PATH)
        return 2;
    g_temp = fs::path(system) / ("cendra-driver-" + std::to_string(::GetCurrentProcessId()));
    fs::create_directories(g_temp);
    ::SetEnvironmentVariableW(L"TMP", (g_temp.wstring() + L"\\").c_str());
    const int result =
        GuiTest::Run(argc, argv, new Kelm::CApplication("Cendra OS Update", 111, 212, 0));
    fs::remove_all(g_temp);
    return result;
}

} // namespace WindowsDriverTest
