// The keep-awake request of an update as logind sees it (python3-dbusmock's logind on a private
// bus): taken by the press of Update, held through the update, released at "Done"; an update that
// is abandoned keeps it until a later one completes.
#include "SimWindow.h"
#include "tests/support/LogindMock.h"

#include <gtest/gtest.h>

using namespace WindowTest;

namespace
{

Test::CLogindMock* g_logind = nullptr;

std::vector<std::string> Inhibitors()
{
    std::vector<std::string> described;
    for (const auto& inhibitor : g_logind->ListInhibitors())
        described.push_back(inhibitor.what + " " + inhibitor.mode + " by " + inhibitor.who + ": " +
                            inhibitor.why);
    return described;
}

const std::vector<std::string> kHeld = {
    "idle block by test_window_keep_awake: An update is in progress"};
const std::vector<std::string> kNone;

// A window that asks logind, as each text reaches its status line, which inhibitors it holds.
class CInhibitorWatchingFrame : public GuiTest::CRecordingFrame
{
public:
    void SetStatusText(const wxString& text) override
    {
        GuiTest::CRecordingFrame::SetStatusText(text);
        const std::vector<std::string> held = Inhibitors();
        seen.push_back(text.ToStdString() + (held == kHeld  ? ": held"
                                             : held.empty() ? ": none"
                                                            : ": other"));
    }

    std::vector<std::string> seen;
};

class KeepAwake : public testing::Test
{
protected:
    void TearDown() override
    {
        if (frame)
            GuiTest::DestroyFrame(frame);
        App().frame = nullptr;
    }

    bool StatusIs(const std::string& text) const
    {
        return GuiTest::StatusText(frame).ToStdString() == text;
    }

    // Waits for the status line to read text, then answers the inhibitors logind holds.
    std::vector<std::string> InhibitorsAt(const std::string& text)
    {
        EXPECT_TRUE(RunUntil([&] { return StatusIs(text); })) << GuiTest::StatusText(frame);
        return Inhibitors();
    }

    GuiTest::CRecordingFrame* frame = nullptr;
};

TEST_F(KeepAwake, HeldFromThePressOfUpdateToDone)
{
    CInstrument instrument;
    auto* watching = OpenWindow<CInhibitorWatchingFrame>();
    frame = watching;
    EXPECT_EQ(InhibitorsAt("Your current OS is v0.97, build 5."), kNone);

    watching->seen.clear();
    PressUpdate(frame);
    EXPECT_EQ(Inhibitors(), kHeld);
    ASSERT_TRUE(RunUntil([&] { return ButtonLabel(frame) == "Done"; }))
        << GuiTest::StatusText(frame);
    EXPECT_EQ(Inhibitors(), kNone);
    // Every text of the road was shown while the request stood; the last one comes before the
    // engine tells the window that the update is done.
    const std::vector<std::string> expected = {"Rebooting to update mode...: held",
                                               "Freeing space for update...: held",
                                               "Sending update...: held",
                                               "Restarting...: held",
                                               "Waiting for reboot to complete...: held",
                                               "Update completed successfully.: held"};
    std::vector<std::string> folded;
    for (const std::string& entry : watching->seen)
        if (folded.empty() || folded.back() != entry)
            folded.push_back(entry);
    EXPECT_EQ(folded, expected);
}

TEST_F(KeepAwake, AnAbandonedUpdateKeepsItUntilALaterOneCompletes)
{
    CInstrument instrument;
    frame = OpenWindow();
    ASSERT_TRUE(RunUntil([&] { return ButtonEnabled(frame); })) << GuiTest::StatusText(frame);
    PressUpdate(frame);
    ASSERT_TRUE(RunUntil([&] { return StatusIs("Sending update..."); }))
        << GuiTest::StatusText(frame);

    // Unplugged while the image is being sent: the transfer fails.
    instrument.Unplug();
    ASSERT_TRUE(RunUntil([&] { return !StatusIs("Sending update..."); }));
    RunFor(std::chrono::milliseconds(300));
    EXPECT_EQ(Inhibitors(), kHeld) << GuiTest::StatusText(frame);

    // Back in its update image, since its OS was erased; the next update completes.
    instrument.PlugIn();
    ASSERT_TRUE(RunUntil([&] { return ButtonEnabled(frame); })) << GuiTest::StatusText(frame);
    EXPECT_EQ(Inhibitors(), kHeld);
    PressUpdate(frame);
    ASSERT_TRUE(RunUntil([&] { return ButtonLabel(frame) == "Done"; }))
        << GuiTest::StatusText(frame);
    EXPECT_EQ(Inhibitors(), kNone);
}

} // namespace

int main(int argc, char** argv)
{
    UsePrivateDeviceDirectory();
    // Before the toolkit and the USB manager start any thread that reads the environment.
    Test::CLogindMock logind;
    g_logind = &logind;
    return GuiTest::Run(argc, argv, new CTestApp);
}
