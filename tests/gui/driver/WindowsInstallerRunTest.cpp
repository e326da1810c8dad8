// The window while the driver installer runs and after it ends, on Windows, with an installer of
// the tests' own (HeldInstaller.cpp) whose end and exit code each test decides.
#include "app/StatusTexts.h"
#include "tests/gui/driver/WindowsDriverCheck.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace
{

using namespace WindowsDriverTest;
namespace fs = std::filesystem;

fs::path Hold()
{
    return g_temp / "installer.hold";
}

bool Started()
{
    return fs::exists(g_temp / "installer.started");
}

// The window keeps answering while the installer runs, and builds its USB side anew only once it
// has ended.
TEST_F(DriverCheck, WindowAnswersWhileTheInstallerRunsAndRebuildsWhenItEnds)
{
    Record(std::nullopt);
    std::ofstream(Hold()).flush();
    ASSERT_EQ(OpenAndCheck(wxID_YES), 1);
    ASSERT_TRUE(TestSupport::RunUntil(Started, kPatience, true));
    bool answered = false;
    frame->CallAfter([&] { answered = true; });
    EXPECT_TRUE(TestSupport::RunUntil([&] { return answered; }, std::chrono::seconds(5), true));
    RunWithoutBoxesFor(std::chrono::milliseconds(300));
    EXPECT_EQ(frame->noted, std::vector<std::string>()) << "rebuilt while the installer runs";

    fs::remove(Hold());
    EXPECT_TRUE(TestSupport::RunUntil([&] { return !frame->noted.empty(); }, kPatience, true));
    RunWithoutBoxesFor(std::chrono::milliseconds(300));
    EXPECT_EQ(frame->noted, std::vector<std::string>{std::string(kConnect) + " | driver none"});
}

// An installer that ends with another code than 0 changed nothing: the status line says so after
// the texts of the rebuild.
TEST_F(DriverCheck, InstallerThatFailsIsToldAfterTheRebuild)
{
    Record(std::nullopt);
    std::ofstream(g_temp / "installer.exit") << 1;
    ASSERT_EQ(OpenAndCheck(wxID_YES), 1);
    ASSERT_TRUE(TestSupport::RunUntil([&] { return frame->noted.size() >= 2; }, kPatience, true));
    RunWithoutBoxesFor(std::chrono::milliseconds(300));
    EXPECT_TRUE(Started());
    EXPECT_EQ(frame->noted,
              (std::vector<std::string>{std::string(kConnect) + " | driver none",
                                        StatusTexts::DriverNotInstalled().utf8_string() +
                                            " | driver none"}));
}

// A close request while the installer runs ends the window at once, without a question; the
// installer runs on by itself, and its end reaches no window.
TEST_F(DriverCheck, CloseWhileTheInstallerRunsEndsTheWindowAtOnce)
{
    Record(std::nullopt);
    std::ofstream(Hold()).flush();
    ASSERT_EQ(OpenAndCheck(wxID_YES), 1);
    ASSERT_TRUE(TestSupport::RunUntil(Started, kPatience, true));
    bool closed = false;
    {
        wxTestingModalHook hook(__FILE__, __LINE__);
        closed = frame->Close();
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(TestSupport::RunUntil([] { return wxTopLevelWindows.empty(); }, kPatience, true));
    frame = nullptr;

    fs::remove(Hold());
    RunWithoutBoxesFor(std::chrono::milliseconds(600));
    EXPECT_TRUE(wxTopLevelWindows.empty());
}

} // namespace

int main(int argc, char** argv)
{
    return WindowsDriverTest::Run(argc, argv);
}
