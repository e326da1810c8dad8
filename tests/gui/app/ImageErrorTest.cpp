// The main window in a build whose OS image is missing or unusable. Built twice: with a resource
// table that has no BIN 101, and with one whose BIN 101 is a broken container.
#include "GuiTest.h"
#include "app/Application.h"

#include <gtest/gtest.h>
#include <wx/button.h>

namespace
{

constexpr char kFinalText[] = "ERROR: No OS resource! Please contact Tolvan Keyboards.";

class UnusableImage : public testing::Test
{
protected:
    void SetUp() override { frame = new GuiTest::CRecordingFrame; }
    void TearDown() override { GuiTest::DestroyFrame(frame); }

    GuiTest::CRecordingFrame* frame = nullptr;
};

TEST_F(UnusableImage, StatusLineAsksToContactTheMakerAndTheVersionStaysAPlaceholder)
{
    EXPECT_EQ(GuiTest::StatusText(frame), kFinalText);
    EXPECT_EQ(GuiTest::OSText(frame), "v6.66");
    wxButton* button = GuiTest::Find<wxButton>(frame, "ID_UPDATE_BUTTON");
    EXPECT_FALSE(button->IsEnabled());
    EXPECT_EQ(button->GetLabel(), "Update");
}

TEST_F(UnusableImage, TheFinalTextFollowsTheCausesText)
{
    frame->LoadOSImage();
    ASSERT_GE(frame->calls.size(), 2u);
    EXPECT_EQ(frame->calls.back(), std::string("SetStatusText: ") + kFinalText);
#ifdef CENDRA_EXPECT_MISSING_IMAGE
    EXPECT_EQ(frame->calls, (std::vector<std::string>{
                                "SetStatusText: ERROR: Unable to find OS resource.",
                                std::string("SetStatusText: ") + kFinalText,
                            }));
#else
    // The engine reports its own reason first, on the status line and as a message.
    EXPECT_TRUE(frame->calls[0].starts_with("SetStatusText: ERROR: ")) << frame->calls[0];
    for (const std::string& call : frame->calls)
        EXPECT_FALSE(call.starts_with("SetOSVersionText")) << call;
#endif
}

} // namespace

int main(int argc, char** argv)
{
    return GuiTest::Run(argc, argv, new Kelm::CApplication("Cendra OS Update", 111, 212, 0));
}
