// The driver check of the Windows program, half a second after the window opens, with the system's
// own services: the version is read from the registry (of the Wine prefix), the installer is
// written to the temp folder (a private one, named by TMP) and started with ShellExecuteExW
// "runas". The program carries the stand-in installer of ours, which records the version and ends;
// under Wine it really runs, without a prompt, since everything there is already elevated.
#include "tests/gui/driver/WindowsDriverCheck.h"

#include "platform/Resources.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace
{

using namespace WindowsDriverTest;
namespace fs = std::filesystem;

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
    RunWithoutBoxesFor(std::chrono::milliseconds(600));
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
    YesStartsNothing();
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
    YesStartsNothing();
    EXPECT_FALSE(fs::exists(Installer()));
    EXPECT_TRUE(fs::is_empty(g_temp));
    EXPECT_EQ(Recorded(), std::nullopt);
}

#endif

} // namespace

int main(int argc, char** argv)
{
    return WindowsDriverTest::Run(argc, argv);
}
