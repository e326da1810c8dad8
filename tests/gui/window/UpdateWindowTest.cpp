// The main window with the simulated instrument attached: the Update button from the first press
// to "Done" and "Send", the close request with and without an update in progress, the warning for
// an instrument that another application holds, and the factory's status texts.
#include "SimWindow.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <wx/gauge.h>

using namespace WindowTest;

namespace
{

const char* const kConnect = "Please connect your Cendra to the USB port.";
const char* const kCurrent97 = "Your current OS is v0.97, build 5.";
const char* const kCurrent98 = "Your current OS is v0.98.";
const char* const kCompleted = "Update completed successfully.";

// The status line of a whole update, from the press of Update.
const std::vector<std::string> kWholeRoad = {
    "Rebooting to update mode...",
    "Freeing space for update...",
    "Sending update...",
    "Restarting...",
    "Waiting for reboot to complete...",
    "Update completed successfully.",
};

// No is its default: Return keeps the update going.
CExpectMessageBox CloseQuestion(int answer, int* shown)
{
    return CExpectMessageBox("Update is in progress. Are you sure you want to quit?",
                             "Tolvan Update Tool", wxYES_NO, wxICON_QUESTION, wxID_NO, answer,
                             shown);
}

class UpdateWindow : public testing::Test
{
protected:
    void TearDown() override
    {
        if (frame && !IsClosing(frame))
            GuiTest::DestroyFrame(frame);
        EXPECT_TRUE(RunUntil([] { return wxTopLevelWindows.empty(); }));
        App().frame = nullptr;
        GuiTest::TakeLoggedProblems();
    }

    bool StatusIs(const std::string& text) const
    {
        return GuiTest::StatusText(frame).ToStdString() == text;
    }

    // Opens the window on a connected instrument and waits until it has read its versions.
    void OpenOnInstrument(const char* current = kCurrent97)
    {
        frame = OpenWindow();
        ASSERT_TRUE(RunUntil([&] { return StatusIs(current) && ButtonEnabled(frame); }))
            << GuiTest::StatusText(frame);
    }

    void ExpectUpdateCompletes()
    {
        EXPECT_TRUE(RunUntil([&] { return ButtonLabel(frame) == "Done"; }))
            << GuiTest::StatusText(frame);
        EXPECT_EQ(GuiTest::StatusText(frame), kCompleted);
        EXPECT_TRUE(ButtonEnabled(frame));
    }

    // Waits until the window has gone.
    void ExpectClosed()
    {
        EXPECT_TRUE(IsClosing(frame));
        EXPECT_TRUE(RunUntil([] { return wxTopLevelWindows.empty(); }));
        frame = nullptr;
        App().frame = nullptr;
    }

    GuiTest::CRecordingFrame* frame = nullptr;
};

TEST_F(UpdateWindow, OnePressRunsTheWholeRoadAndDoneEndsTheWindow)
{
    CInstrument instrument;
    OpenOnInstrument();
    frame->calls.clear();
    PressUpdate(frame);
    EXPECT_FALSE(ButtonEnabled(frame)) << "disabled at once by the press";
    ExpectUpdateCompletes();
    EXPECT_EQ(StatusLine(*frame), kWholeRoad);
    EXPECT_EQ(GuiTest::Find<wxGauge>(frame, "ID_PROGRESS_BAR")->GetValue(), 100);
    const auto os = instrument.Device().FlashOsVersion();
    ASSERT_TRUE(os);
    EXPECT_EQ(os->version, 98);
    EXPECT_EQ(os->build, 6);

    // Done ends the program without a question: none is expected here.
    WithoutBoxes([&] { PressUpdate(frame); });
    ExpectClosed();
}

TEST_F(UpdateWindow, ButtonReadsSendAfterDoneAndSendsAgain)
{
    CInstrument instrument;
    OpenOnInstrument();
    PressUpdate(frame);
    ExpectUpdateCompletes();

    // Unplugged after the update: the engine takes the button back, which renames it.
    instrument.Unplug();
    ASSERT_TRUE(RunUntil([&] { return !ButtonEnabled(frame); }));
    EXPECT_EQ(ButtonLabel(frame), "Send");
    EXPECT_TRUE(RunUntil([&] { return StatusIs(kConnect); })) << GuiTest::StatusText(frame);

    // Plugged in again, now with the new OS: the button comes back as Send, and a press sends.
    instrument.PlugIn();
    ASSERT_TRUE(RunUntil([&] { return StatusIs(kCurrent98) && ButtonEnabled(frame); }))
        << GuiTest::StatusText(frame);
    EXPECT_EQ(ButtonLabel(frame), "Send");
    frame->calls.clear();
    PressUpdate(frame);
    EXPECT_FALSE(ButtonEnabled(frame));
    EXPECT_EQ(ButtonLabel(frame), "Send");
    ExpectUpdateCompletes();
    EXPECT_EQ(StatusLine(*frame), kWholeRoad);
}

TEST_F(UpdateWindow, ImageCheckedAgainWithAnInstrumentConnectedKeepsTheEngineOnThePort)
{
    CInstrument instrument;
    OpenOnInstrument();
    frame->calls.clear();
    frame->LoadOSImage();
    // The new engine hears the open port at once and queries the instrument again.
    EXPECT_TRUE(RunUntil([&] { return StatusIs(kCurrent97) && ButtonEnabled(frame); }))
        << GuiTest::StatusText(frame);
    EXPECT_EQ(StatusLine(*frame), (std::vector<std::string>{kConnect, kCurrent97}));
    PressUpdate(frame);
    ExpectUpdateCompletes();
}

TEST_F(UpdateWindow, InstrumentWithFramesTooSmallIsToldAtOnceAndAskedForAgainWhenUnplugged)
{
    Sim::Options options = CInstrument::Healthy();
    options.maxFrameSize = 23;
    CInstrument instrument(options);
    frame = OpenWindow();
    const std::string tooSmall = "Error: Frames of only 23 bytes leave no room for update data.";
    ASSERT_TRUE(RunUntil([&] { return StatusIs(tooSmall); })) << GuiTest::StatusText(frame);
    RunFor(std::chrono::milliseconds(300));
    EXPECT_FALSE(ButtonEnabled(frame));
    EXPECT_EQ(StatusLine(*frame), std::vector<std::string>{tooSmall});

    instrument.Unplug();
    EXPECT_TRUE(RunUntil([&] { return StatusIs(kConnect); })) << GuiTest::StatusText(frame);
    EXPECT_FALSE(ButtonEnabled(frame));
}

TEST_F(UpdateWindow, CloseWhileIdleAsksNothing)
{
    for (const bool connected : {true, false})
    {
        SCOPED_TRACE(connected ? "instrument connected" : "no instrument");
        std::unique_ptr<CInstrument> instrument;
        if (connected)
        {
            instrument = std::make_unique<CInstrument>();
            OpenOnInstrument();
        }
        else
        {
            frame = OpenWindow();
            RunFor(std::chrono::milliseconds(500));
            ASSERT_EQ(GuiTest::StatusText(frame), kConnect);
        }
        bool closed = false;
        WithoutBoxes([&] { closed = frame->Close(); });
        EXPECT_TRUE(closed);
        ExpectClosed();
    }
}

TEST_F(UpdateWindow, CloseDuringAnUpdateAsksAndActsOnTheAnswer)
{
    struct Case
    {
        const char* name;
        int answer;
        bool force; // a close request that cannot be vetoed
        bool vetoed;
        bool destroyed;
    };
    const Case cases[] = {
        {"Yes", wxID_YES, false, false, true},
        {"No, the default, which Return gives", wxID_NO, false, true, false},
        {"Yes to a request that cannot be vetoed", wxID_YES, true, false, true},
        {"No to a request that cannot be vetoed", wxID_NO, true, false, true},
        {"Escape, which answers Cancel, or any other answer", wxID_CANCEL, false, false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CInstrument instrument;
        OpenOnInstrument();
        PressUpdate(frame);
        ASSERT_TRUE(RunUntil([&] { return StatusIs("Sending update..."); }))
            << GuiTest::StatusText(frame);

        bool closed = false;
        int asked = 0;
        wxTEST_DIALOG(closed = frame->Close(c.force), CloseQuestion(c.answer, &asked));
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(closed, !c.vetoed);
        ASSERT_EQ(IsClosing(frame), c.destroyed);
        if (c.destroyed)
        {
            // Deleting the window ended the update: the instrument is left in its update image.
            ExpectClosed();
            RunFor(std::chrono::milliseconds(300));
            EXPECT_EQ(instrument.Device().RunningImage(), 4u);
            EXPECT_FALSE(instrument.Device().FlashOsVersion());
        }
        else
        {
            ExpectUpdateCompletes();
            WithoutBoxes([&] { PressUpdate(frame); });
            ExpectClosed();
        }
    }
}

TEST_F(UpdateWindow, BusyInstrumentBringsTheUnableToContactWarning)
{
    Sim::Options options = CInstrument::Healthy();
    options.busy = true;
    CInstrument held(options);

    int warned = 0;
    const auto openAndWait = [&]
    {
        frame = OpenWindow();
        EXPECT_TRUE(RunUntil([&] { return warned == 1; })) << GuiTest::StatusText(frame);
        // Nothing else changes: the window still asks for an instrument.
        RunFor(std::chrono::milliseconds(1500));
    };
    wxTEST_DIALOG(openAndWait(),
                  CExpectMessageBox(
                      "Unable to contact the Cendra connected to the USB-port. The instrument "
                      "appears to be in use by another application.\n\nPlease make sure that you "
                      "have no other Tolvan applications running, then re-connect instrument or "
                      "restart this application.",
                      "Unable To Contact Cendra", wxOK, wxICON_WARNING, wxID_OK, wxID_OK, &warned));
    EXPECT_EQ(warned, 1);
    EXPECT_EQ(GuiTest::StatusText(frame), kConnect);
    EXPECT_FALSE(ButtonEnabled(frame));
    EXPECT_EQ(ButtonLabel(frame), "Update");
}

// Linux's alone: the device directory made unsafe by its permission bits and safe again; the
// unsafe marker folder on Windows is the platform tests'.
#ifndef _WIN32
TEST_F(UpdateWindow, FactoryStatusReachesTheStatusLine)
{
    // A device directory that others may write is refused, and with it the enumeration.
    const char* directory = std::getenv("HARRIK_USB_DIR");
    ASSERT_NE(directory, nullptr);
    std::filesystem::permissions(directory, std::filesystem::perms::group_write,
                                 std::filesystem::perm_options::add);
    frame = OpenWindow();
    EXPECT_TRUE(RunUntil([&] { return StatusIs("BuildDeviceList failed: Permission denied"); },
                         std::chrono::seconds(10)))
        << GuiTest::StatusText(frame);
    std::filesystem::permissions(directory, std::filesystem::perms::group_write,
                                 std::filesystem::perm_options::remove);
}
#endif

} // namespace

int main(int argc, char** argv)
{
    UsePrivateDeviceDirectory();
    return GuiTest::Run(argc, argv, new CTestApp);
}
