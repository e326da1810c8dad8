// The main window with a layout that lacks the build text: the window makes one of its own.
#include "GuiTest.h"
#include "app/Application.h"

#include <gtest/gtest.h>
#include <wx/stattext.h>

namespace
{

TEST(LayoutWithoutBuildText, WindowMakesItsOwnBuildText)
{
    auto* frame = new GuiTest::CRecordingFrame;
    EXPECT_EQ(GuiTest::Find<wxStaticText>(frame, "ID_APP_BUILD_STATIC_TEXT"), nullptr);

    wxStaticText* text = nullptr;
    // Having no layout id, this text can't be looked up with Find, so the search goes by
    // "staticText", the toolkit's default name for such a control, and only among the frame's
    // direct children.
    for (wxWindow* child : frame->GetChildren())
        if (child->GetName() == "staticText")
            text = dynamic_cast<wxStaticText*>(child);
    ASSERT_NE(text, nullptr) << "a direct child of the window, not of the panel";
    EXPECT_EQ(text->GetLabel(), "b212");
    EXPECT_EQ(text->GetPosition(), wxPoint(4, 4));
    // A zero result means none of the three flags is set: left-aligned, and resizing itself to fit
    // its label.
    EXPECT_EQ(text->GetWindowStyleFlag() & (wxALIGN_RIGHT | wxALIGN_CENTRE | wxST_NO_AUTORESIZE),
              0);
    EXPECT_EQ(text->GetBackgroundColour(), wxColour("#b31515"));
    EXPECT_EQ(text->GetForegroundColour(), wxColour("#630505"));

    EXPECT_EQ(GuiTest::StatusText(frame), "Please connect your Cendra to the USB port.");
    GuiTest::DestroyFrame(frame);
}

} // namespace

int main(int argc, char** argv)
{
    // The build number 212 given here is what the test expects to read as "b212".
    return GuiTest::Run(argc, argv, new Kelm::CApplication("Cendra OS Update", 111, 212, 0));
}
