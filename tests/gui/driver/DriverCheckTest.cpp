// The driver check half a second after the window opens. The registry tree, the udev rules folder,
// the temp folder and the device directory are the test's own; the elevation is a stand-in for
// pkexec (fake-elevate.sh, named by HARRIK_ELEVATE) and udevadm one for udevadm
// (udevadm-stand-in.sh, named by HARRIK_UDEVADM), which note what they were given in the test's
// journal, where the window also notes every text of its status line, so that their order shows.
#include "app/StatusTexts.h"
#include "platform/Resources.h"
#include "tests/gui/window/SimWindow.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <sys/stat.h>

using namespace WindowTest;
namespace fs = std::filesystem;

namespace
{

fs::path g_root; // the test's private folders and its journal

const char* const kQuestion = "It is recommended that you install the latest version of the "
                              "Harrik USB Driver.\n\nDo you want to start the installation now?";
const char* const kConnect = "Please connect your Cendra to the USB port.";
const char* const kCurrent97 = "Your current OS is v0.97, build 5.";
const char* const kInstallerName = "Harrik USB Driver v3.02_4 Setup.exe";

fs::path Journal()
{
    return g_root / "journal";
}

fs::path TempFolder()
{
    return g_root / "run";
}

fs::path Installer()
{
    return TempFolder() / kInstallerName;
}

fs::path Rules()
{
    return g_root / "rules";
}

fs::path DriverValue()
{
    return g_root / "registry/HKEY_CLASSES_ROOT/SOFTWARE/Harrik/Harrik USB Driver/Version";
}

// What the status line says after an installation that did not happen: the installer could not be
// written or started, or (below) it was refused or failed.
std::string NotStarted()
{
    return StatusTexts::DriverInstallerNotStarted().utf8_string();
}

std::vector<std::string> JournalLines()
{
    std::ifstream in(Journal());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Notes each text of the status line in the journal as it is shown, from the end of its
// construction on.
class CJournalFrame : public GuiTest::CRecordingFrame
{
public:
    void SetStatusText(const wxString& text) override
    {
        std::ofstream(Journal(), std::ios::app) << "status: " << text.utf8_string() << '\n';
        GuiTest::CRecordingFrame::SetStatusText(text);
    }
};

class DriverCheck : public testing::Test
{
protected:
    void SetUp() override
    {
        for (const fs::path& path :
             {Journal(), fs::path(Journal().string() + ".installer"),
              fs::path(Journal().string() + ".refuse"), fs::path(Journal().string() + ".hold"),
              g_root / "registry", g_root / "target"})
            fs::remove_all(path);
        for (const auto& entry : fs::directory_iterator(Rules()))
            fs::remove_all(entry.path());
        for (const auto& entry : fs::directory_iterator(TempFolder()))
            fs::remove_all(entry.path());
    }

    void TearDown() override
    {
        if (frame)
            GuiTest::DestroyFrame(frame);
        App().frame = nullptr;
        GuiTest::TakeLoggedProblems();
    }

    // Records version as the installed driver's; nullopt leaves no key at all.
    static void Record(const std::optional<std::string>& version)
    {
        fs::remove_all(g_root / "registry");
        if (!version)
            return;
        fs::create_directories(DriverValue().parent_path());
        std::ofstream(DriverValue()) << *version;
    }

    static void RefuseElevation() { std::ofstream(Journal().string() + ".refuse"); }
    // The installer, once started, waits until it is released.
    static void HoldInstaller() { std::ofstream(Journal().string() + ".hold"); }
    static void ReleaseInstaller() { fs::remove(Journal().string() + ".hold"); }

    static bool Journaled(const std::string& line)
    {
        const std::vector<std::string> lines = JournalLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // The installer has ended (or never started) and the USB side has been built anew, which
    // shows the start-up text once more, followed by the text that tells of an installation that
    // did not happen, if one is expected.
    static bool RunUntilRebuilt(const std::string& last = kConnect)
    {
        return RunUntil(
            [&]
            {
                const std::vector<std::string> lines = JournalLines();
                return !lines.empty() && lines.back() == "status: " + last;
            });
    }

    CExpectMessageBox Question(int answer, int* asked)
    {
        return CExpectMessageBox(kQuestion, "Cendra OS Update", wxYES_NO, wxICON_INFORMATION,
                                 wxID_YES, answer, asked);
    }

    // Opens the window and lets the driver check run, with the question answered as given when it
    // is asked; answers how often it was asked.
    int OpenAndCheck(std::optional<int> answer, std::function<void()> whileAsked = {})
    {
        int asked = 0;
        const auto open = [&]
        {
            frame = OpenWindow<CJournalFrame>();
            if (answer)
                EXPECT_TRUE(RunUntil([&] { return asked == 1; }));
            else
                RunFor(std::chrono::milliseconds(1000));
        };
        if (answer)
        {
            wxTEST_DIALOG(open(), Question(*answer, &asked).WhileOpen(std::move(whileAsked)));
        }
        else
        {
            WithoutBoxes(open);
        }
        return asked;
    }

    // The question is not asked again in this run.
    void ExpectNoSecondQuestion()
    {
        WithoutBoxes([] { RunFor(std::chrono::milliseconds(600)); });
    }

    GuiTest::CRecordingFrame* frame = nullptr;
};

// The check runs once, half a second after the window is made: its timer says so before it fires.
TEST_F(DriverCheck, CheckIsDueOnceHalfASecondAfterTheWindowIsMade)
{
    Record("3.02_4");
    WithoutBoxes(
        [&]
        {
            frame = OpenWindow<CJournalFrame>();
            const wxTimer& check = frame->GetDriverCheckTimer();
            EXPECT_TRUE(check.IsRunning());
            EXPECT_TRUE(check.IsOneShot());
            EXPECT_EQ(check.GetInterval(), 500);
        });
}

#ifndef CENDRA_WITHOUT_INSTALLER

std::string NotInstalled()
{
    return StatusTexts::DriverNotInstalled().utf8_string();
}

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string InstallerBytes()
{
    const auto resource = Platform::FindResource("BIN", 105);
    return resource ? std::string(resource->data, resource->data + resource->size) : std::string();
}

// What the stand-in for pkexec notes when it starts the installer.
std::vector<std::string> LauncherStart()
{
    const std::string folder = TempFolder().string();
    return {"launcher: started " + Installer().string(), "launcher: in " + folder,
            "launcher: mode 700"};
}

// What the stand-in for udevadm notes while the installer installs the rule, with or without a
// driver version recorded before.
std::vector<std::string> UdevCalls(bool recorded)
{
    const std::string state =
        recorded ? " (rule present, version present)" : " (rule present, version absent)";
    return {"udevadm: control --reload" + state,
            "udevadm: trigger --action=add --subsystem-match=usb --attr-match=idVendor=c3da" +
                state};
}

std::string RuleText()
{
    return ReadText(CENDRA_UDEV_RULE);
}

std::vector<std::string> Joined(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST_F(DriverCheck, RecordedVersionDecidesTheQuestion)
{
    struct Case
    {
        std::optional<std::string> recorded;
        bool asked;
    };
    const Case cases[] = {
        {std::nullopt, true}, {"3.02_4", false}, {"3.02_10", false}, {"3.1", false},
        {"3.03_0", false},    {"3.02_3", true},  {"3.02", true},     {"3.02_4\n", false},
        {"", true},           {"junk", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.recorded ? "recorded \"" + *c.recorded + "\"" : std::string("no key"));
        SetUp();
        Record(c.recorded);
        // No: nothing else happens.
        EXPECT_EQ(OpenAndCheck(c.asked ? std::optional<int>(wxID_NO) : std::nullopt),
                  c.asked ? 1 : 0);
        ExpectNoSecondQuestion();
        EXPECT_EQ(JournalLines(), std::vector<std::string>());
        EXPECT_EQ(GuiTest::StatusText(frame), kConnect);
        EXPECT_FALSE(fs::exists(Installer()));
        EXPECT_EQ(fs::exists(DriverValue()), c.recorded.has_value());
        GuiTest::DestroyFrame(frame);
        frame = nullptr;
    }
}

TEST_F(DriverCheck, YesInstallsAndRebuildsWhateverBecomesOfTheInstaller)
{
    const std::string target = (g_root / "target").string();
    struct Case
    {
        const char* name;
        std::function<void()> prepare;
        std::vector<std::string> launcher; // the stand-in's lines between the two status texts
        bool written;                      // the installer stands in the temp folder afterwards
        std::optional<std::string> recorded;
        std::optional<std::string> told; // what the status line says after the start-up text
    };
    const Case cases[] = {
        {"granted", [] {}, Joined({LauncherStart(), UdevCalls(false), {"launcher: ended with 0"}}),
         true, "3.02_4\n", std::nullopt},
        {"elevation refused", [] { RefuseElevation(); },
         Joined({LauncherStart(), {"launcher: refused"}}), true, std::nullopt, NotInstalled()},
        {"the installer fails", [] { fs::create_directory(Rules() / "70-harrik-usb.rules"); },
         Joined({LauncherStart(), {"launcher: ended with 1"}}), true, std::nullopt, NotInstalled()},
        {"a link planted at the installer's path",
         [&]
         {
             std::ofstream(target) << "not to be touched";
             fs::create_symlink(target, Installer());
         },
         Joined({LauncherStart(), UdevCalls(false), {"launcher: ended with 0"}}), true, "3.02_4\n",
         std::nullopt},
        {"a folder at the installer's path",
         [] { fs::create_directory(Installer()); },
         {},
         false,
         std::nullopt,
         NotStarted()},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SetUp();
        Record(std::nullopt);
        c.prepare();
        ASSERT_EQ(OpenAndCheck(wxID_YES), 1);
        ASSERT_TRUE(RunUntilRebuilt(c.told.value_or(kConnect)));

        // The stand-in was waited for: the window's texts of the rebuild come after its end, and
        // an installation that did not happen is told after them.
        std::vector<std::string> texts = {"status: " + std::string(kConnect)};
        if (c.told)
            texts.push_back("status: " + *c.told);
        EXPECT_EQ(JournalLines(), Joined({c.launcher, texts}));
        EXPECT_EQ(GuiTest::StatusText(frame).utf8_string(), c.told.value_or(kConnect));
        EXPECT_EQ(GuiTest::OSText(frame), "v0.98");
        EXPECT_EQ(fs::exists(DriverValue()) ? std::optional(ReadText(DriverValue())) : std::nullopt,
                  c.recorded);
        // The rule is installed exactly when the version is recorded.
        EXPECT_EQ(fs::is_regular_file(Rules() / "70-harrik-usb.rules")
                      ? std::optional(ReadText(Rules() / "70-harrik-usb.rules"))
                      : std::nullopt,
                  c.recorded ? std::optional(RuleText()) : std::nullopt);
        if (!c.launcher.empty())
        {
            EXPECT_EQ(ReadText(Journal().string() + ".installer"), InstallerBytes())
                << "the launcher was given the resource's bytes";
        }
        if (c.written)
        {
            // Left in place, as written: the resource's bytes, mode 0700, a file of its own.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Installer())));
            EXPECT_EQ(ReadText(Installer()), InstallerBytes());
            struct stat info;
            ASSERT_EQ(::lstat(Installer().c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 0700u);
        }
        else
        {
            EXPECT_TRUE(fs::is_directory(Installer()));
        }
        if (fs::exists(target))
        {
            EXPECT_EQ(ReadText(target), "not to be touched");
        }
        ExpectNoSecondQuestion();
        GuiTest::DestroyFrame(frame);
        frame = nullptr;
    }
}

TEST_F(DriverCheck, ConnectedInstrumentIsLetGoForTheInstallationAndFoundAgain)
{
    CInstrument instrument;
    Record("3.02_3");
    // The user reads the question until the instrument is identified.
    ASSERT_EQ(
        OpenAndCheck(
            wxID_YES, [&]
            { EXPECT_TRUE(RunUntil([&] { return GuiTest::StatusText(frame) == kCurrent97; })); }),
        1);
    EXPECT_TRUE(RunUntil([&] { return GuiTest::StatusText(frame) == kCurrent97; }))
        << GuiTest::StatusText(frame);
    EXPECT_EQ(JournalLines(),
              Joined({{"status: " + std::string(kCurrent97), "status: Cendra disconnected."},
                      LauncherStart(),
                      UdevCalls(true),
                      {"launcher: ended with 0", "status: " + std::string(kConnect),
                       "status: " + std::string(kCurrent97)}}));
    EXPECT_TRUE(ButtonEnabled(frame));
    EXPECT_EQ(ReadText(DriverValue()), "3.02_4\n");
    EXPECT_EQ(ReadText(Rules() / "70-harrik-usb.rules"), RuleText());
}

// The window keeps answering while the installer runs, with the Update button disabled, and then
// takes the same steps as ever: the instrument is found again through the new USB objects.
TEST_F(DriverCheck, WindowAnswersWhileTheInstallerRuns)
{
    CInstrument instrument;
    Record("3.02_3");
    HoldInstaller();
    ASSERT_EQ(
        OpenAndCheck(
            wxID_YES, [&]
            { EXPECT_TRUE(RunUntil([&] { return GuiTest::StatusText(frame) == kCurrent97; })); }),
        1);
    ASSERT_TRUE(RunUntil([] { return Journaled(LauncherStart().back()); }));
    bool answered = false;
    frame->CallAfter([&] { answered = true; });
    EXPECT_TRUE(RunUntil([&] { return answered; }, std::chrono::seconds(5)));
    EXPECT_FALSE(Journaled("launcher: ended with 0")) << "the installer is still running";
    EXPECT_FALSE(ButtonEnabled(frame));
    RunFor(std::chrono::milliseconds(300));
    EXPECT_FALSE(ButtonEnabled(frame));

    ReleaseInstaller();
    EXPECT_TRUE(RunUntil([&] { return Journaled("status: " + std::string(kConnect)); }));
    EXPECT_TRUE(RunUntil([&] { return GuiTest::StatusText(frame) == kCurrent97; }))
        << GuiTest::StatusText(frame);
    EXPECT_EQ(JournalLines(),
              Joined({{"status: " + std::string(kCurrent97), "status: Cendra disconnected."},
                      LauncherStart(),
                      UdevCalls(true),
                      {"launcher: ended with 0", "status: " + std::string(kConnect),
                       "status: " + std::string(kCurrent97)}}));
    EXPECT_TRUE(RunUntil([&] { return ButtonEnabled(frame); }));
}

// A close request while the installer runs ends the program at once, without a question; the
// installer runs on by itself.
TEST_F(DriverCheck, CloseWhileTheInstallerRunsEndsTheProgramAtOnce)
{
    Record(std::nullopt);
    HoldInstaller();
    ASSERT_EQ(OpenAndCheck(wxID_YES), 1);
    ASSERT_TRUE(RunUntil([] { return Journaled(LauncherStart().back()); }));
    bool closed = false;
    WithoutBoxes([&] { closed = frame->Close(); });
    EXPECT_TRUE(closed);
    EXPECT_TRUE(IsClosing(frame));
    EXPECT_FALSE(Journaled("launcher: ended with 0")) << "closed while the installer runs";
    EXPECT_TRUE(RunUntil([] { return wxTopLevelWindows.empty(); }));
    frame = nullptr;
    App().frame = nullptr;

    ReleaseInstaller();
    EXPECT_TRUE(RunUntil([] { return Journaled("launcher: ended with 0"); }));
    RunFor(std::chrono::milliseconds(300));
    EXPECT_EQ(JournalLines(),
              Joined({LauncherStart(), UdevCalls(false), {"launcher: ended with 0"}}));
    EXPECT_EQ(ReadText(DriverValue()), "3.02_4\n");
    EXPECT_EQ(ReadText(Rules() / "70-harrik-usb.rules"), RuleText());
}

#else

// A program that carries no installer: Yes starts nothing, and the USB side and the engine are
// built anew all the same; the status line tells of the installer that could not be started until
// the instrument is found again.
TEST_F(DriverCheck, YesWithoutAnInstallerStartsNothingAndRebuilds)
{
    ASSERT_FALSE(Platform::FindResource("BIN", 105));
    CInstrument instrument;
    ASSERT_EQ(
        OpenAndCheck(
            wxID_YES, [&]
            { EXPECT_TRUE(RunUntil([&] { return GuiTest::StatusText(frame) == kCurrent97; })); }),
        1);
    EXPECT_TRUE(RunUntil([&] { return GuiTest::StatusText(frame) == kCurrent97; }))
        << GuiTest::StatusText(frame);
    EXPECT_EQ(JournalLines(), (std::vector<std::string>{
                                  "status: " + std::string(kCurrent97),
                                  "status: Cendra disconnected.",
                                  "status: " + std::string(kConnect),
                                  "status: " + NotStarted(),
                                  "status: " + std::string(kCurrent97),
                              }));
    EXPECT_FALSE(fs::exists(Installer()));
    EXPECT_TRUE(fs::is_empty(TempFolder()));
    EXPECT_FALSE(fs::exists(DriverValue()));
    EXPECT_TRUE(fs::is_empty(Rules()));
    ExpectNoSecondQuestion();
}

#endif

} // namespace

int main(int argc, char** argv)
{
    char pattern[] = "/tmp/cendra-driver-XXXXXX";
    if (!::mkdtemp(pattern))
        return 2;
    g_root = pattern;
    fs::create_directory(TempFolder());
    fs::permissions(TempFolder(), fs::perms::owner_all);
    fs::create_directory(Rules());
    // Before the toolkit starts any thread that reads the environment.
    ::setenv("HARRIK_REGISTRY_DIR", (g_root / "registry").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", TempFolder().c_str(), 1);
    ::setenv("CENDRA_TEST_JOURNAL", Journal().c_str(), 1);
    ::setenv("HARRIK_ELEVATE", CENDRA_FAKE_ELEVATE, 1);
    ::setenv("HARRIK_UDEV_RULES_DIR", Rules().c_str(), 1);
    ::setenv("HARRIK_UDEVADM", CENDRA_UDEVADM_STAND_IN, 1);
    ::setenv("CENDRA_UDEVADM_LOG", Journal().c_str(), 1);
    UsePrivateDeviceDirectory();
    const int result = GuiTest::Run(argc, argv, new CTestApp);
    fs::remove_all(g_root);
    return result;
}
