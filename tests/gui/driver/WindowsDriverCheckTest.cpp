// The driver check of the Windows program, half a second after the window opens, with the system's
// own services: the version is read from the registry (of the Wine prefix), the installer is
// written to the temp folder (a private one, named by TMP) and started with ShellExecuteExW
// "runas". The program carries the stand-in installer of ours, which records the version and ends;
// under Wine it really runs, without a prompt, since everything there is already elevated.
#include "app/Application.h"
#include "app/StatusTexts.h"
#include "platform/Resources.h"
#include "tests/gui/app/GuiTest.h"
#include "tests/support/EventLoop.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <string>
#include <vector>
#include <windows.h>
#include <wx/msgdlg.h>
#include <wx/testing.h>

namespace fs = std::filesystem;

namespace
{

constexpr auto kPatience = std::chrono::seconds(30);
const wchar_t* const kDriverKey = L"SOFTWARE\\Harrik\\Harrik USB Driver";
const char* const kQuestion = "It is recommended that you install the latest version of the "
                              "Harrik USB Driver.\n\nDo you want to start the installation now?";
const char* const kConnect = "Please connect your Cendra to the USB port.";
const char* const kInstallerName = "Harrik USB Driver v3.02_4 Setup.exe";

fs::path g_temp; // the test's own temp folder

fs::path Installer()
{
    return g_temp / kInstallerName;
}

// Records version as the installed driver's, as the driver's installation does; nullopt leaves no
// key at all.
void Record(const std::optional<std::wstring>& version)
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
std::optional<std::wstring> Recorded()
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

    CNotingFrame* frame = nullptr;
};

TEST_F(DriverCheck, CheckIsDueOnceHalfASecondAfterTheWindowIsMade)
{
    Record(L"3.02_4");
    wxTestingModalHook hook(__FILE__, __LINE__);
    frame = new CNotingFrame;
    const wxTimer& check = frame->GetDriverCheckTimer();
    EXPECT_TRUE(check.IsRunning());
    EXPECT_TRUE(check.IsOneShot());
    EXPECT_EQ(check.GetInterval(), 500);
}

#ifndef CENDRA_WITHOUT_INSTALLER

TEST_F(DriverCheck, VersionInTheRegistryDecidesTheQuestion)
{
    struct Case
    {
        std::optional<std::wstring> recorded;
        bool asked;
    };
    const Case cases[] = {
        {std::nullopt, true}, {L"3.02_4", false}, {L"3.02_10", false},
        {L"3.1", false},      {L"3.03_0", false}, {L"3.02_3", true},
        {L"3.02", true},      {L"", true},        {L"junk", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.recorded ? "recorded \"" + wxString(*c.recorded).utf8_string() + "\""
                                : std::string("no key"));
        SetUp();
        Record(c.recorded);
        // No: nothing else happens.
        EXPECT_EQ(OpenAndCheck(c.asked ? std::optional<int>(wxID_NO) : std::nullopt),
                  c.asked ? 1 : 0);
        // The timer is the only way to the question, and it is not started again.
        EXPECT_FALSE(frame->GetDriverCheckTimer().IsRunning());
        EXPECT_EQ(GuiTest::StatusText(frame), kConnect);
        EXPECT_TRUE(fs::is_empty(g_temp));
        EXPECT_EQ(Recorded(), c.recorded);
        GuiTest::DestroyFrame(frame);
        frame = nullptr;
    }
}

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Yes: the program's installer is written to the temp folder under its name and started; the
// window waits for it on a thread of its own and then builds its USB side anew, by which time the
// installer has recorded the version.
TEST_F(DriverCheck, YesWritesTheInstallerToTheTempFolderRunsItAndTheVersionIsRecorded)
{
    Record(std::nullopt);
    ASSERT_EQ(OpenAndCheck(wxID_YES), 1);
    ASSERT_TRUE(TestSupport::RunUntil([&] { return frame->noted.size() >= 1; }, kPatience, true));
    {
        wxTestingModalHook hook(__FILE__, __LINE__);
        TestSupport::RunFor(std::chrono::milliseconds(600));
    }
    EXPECT_EQ(frame->noted, std::vector<std::string>{std::string(kConnect) + " | driver 3.02_4"});
    EXPECT_EQ(Recorded(), std::optional<std::wstring>(L"3.02_4"));
    EXPECT_EQ(GuiTest::StatusText(frame), kConnect);
    EXPECT_EQ(GuiTest::OSText(frame), "v0.98");

    // Left in place, as written: the resource's bytes.
    const auto resource = Platform::FindResource("BIN", 105);
    ASSERT_TRUE(resource.has_value());
    EXPECT_EQ(std::vector<fs::path>{Installer()},
              std::vector<fs::path>(fs::directory_iterator(g_temp), fs::directory_iterator()));
    EXPECT_EQ(ReadText(Installer()), std::string(resource->data, resource->data + resource->size));
}

// Something else where the installer would be written: nothing is started, the USB side is built
// anew, and the status line tells of the installer that could not be started.
TEST_F(DriverCheck, AFolderAtTheInstallersPathKeepsItFromStarting)
{
    Record(std::nullopt);
    fs::create_directory(Installer());
    ASSERT_EQ(OpenAndCheck(wxID_YES), 1);
    {
        wxTestingModalHook hook(__FILE__, __LINE__);
        TestSupport::RunFor(std::chrono::milliseconds(600));
    }
    EXPECT_EQ(frame->noted,
              (std::vector<std::string>{std::string(kConnect) + " | driver none",
                                        StatusTexts::DriverInstallerNotStarted().utf8_string() +
                                            " | driver none"}));
    EXPECT_TRUE(fs::is_directory(Installer()));
    EXPECT_TRUE(fs::is_empty(Installer()));
    EXPECT_EQ(Recorded(), std::nullopt);
}

#else

// A program that carries no installer: Yes writes and starts nothing, and the USB side is built
// anew all the same, then the status line tells of the installer that could not be started.
TEST_F(DriverCheck, YesWithoutAnInstallerStartsNothingAndRebuilds)
{
    ASSERT_FALSE(Platform::FindResource("BIN", 105));
    Record(std::nullopt);
    ASSERT_EQ(OpenAndCheck(wxID_YES), 1);
    {
        wxTestingModalHook hook(__FILE__, __LINE__);
        TestSupport::RunFor(std::chrono::milliseconds(600));
    }
    EXPECT_EQ(frame->noted,
              (std::vector<std::string>{std::string(kConnect) + " | driver none",
                                        StatusTexts::DriverInstallerNotStarted().utf8_string() +
                                            " | driver none"}));
    EXPECT_FALSE(fs::exists(Installer()));
    EXPECT_TRUE(fs::is_empty(g_temp));
    EXPECT_EQ(Recorded(), std::nullopt);
}

#endif

} // namespace

int main(int argc, char** argv)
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
