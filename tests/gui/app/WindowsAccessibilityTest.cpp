// What a screen reader learns of the main window on Windows, read from the toolkit's accessibility
// objects, which it hands to Active Accessibility as they are (Wine cannot show that side), and
// where the keyboard focus goes.
#include "GuiTest.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <wx/access.h>
#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

using GuiTest::Find;

namespace
{

// What the control's object answers for itself; "(not told)" where the program gave it nothing
// of its own, which leaves the answer to the system's control.
wxString Name(wxWindow* control)
{
    wxString name;
    wxAccessible* object = control->GetAccessible();
    return object && object->GetName(wxACC_SELF, &name) == wxACC_OK ? name : "(not told)";
}

wxString Description(wxWindow* control)
{
    wxString description;
    wxAccessible* object = control->GetAccessible();
    return object && object->GetDescription(wxACC_SELF, &description) == wxACC_OK ? description
                                                                                  : "(not told)";
}

class WindowAccessibility : public testing::Test
{
protected:
    void SetUp() override
    {
        // Shown only where the focus is looked at: under Wine without a window manager a shown
        // window takes two seconds to go.
        frame = new GuiTest::CRecordingFrame;
        GuiTest::Settle();
        status = Find<wxStaticText>(frame, "ID_STATIC_TEXT");
        gauge = Find<wxGauge>(frame, "ID_PROGRESS_BAR");
        button = Find<wxButton>(frame, "ID_UPDATE_BUTTON");
        ASSERT_TRUE(status && gauge && button);
    }
    void TearDown() override { GuiTest::DestroyFrame(frame); }

    GuiTest::CRecordingFrame* frame = nullptr;
    wxStaticText* status = nullptr;
    wxGauge* gauge = nullptr;
    wxButton* button = nullptr;
};

// Active Accessibility has no relation between a label and its control: the gauge is named by the
// status line's text, and named anew as it changes.
TEST_F(WindowAccessibility, GaugeIsNamedByTheStatusLine)
{
    EXPECT_EQ(Name(gauge), "Please connect your Cendra to the USB port.");
    frame->SetStatusText("Sending update...");
    EXPECT_EQ(Name(gauge), "Sending update...");
}

TEST_F(WindowAccessibility, WindowIsADialogAndItAndTheButtonAreDescribedByTheStatusLine)
{
    wxAccRole role = wxROLE_NONE;
    ASSERT_NE(frame->GetAccessible(), nullptr);
    ASSERT_EQ(frame->GetAccessible()->GetRole(wxACC_SELF, &role), wxACC_OK);
    EXPECT_EQ(role, wxROLE_SYSTEM_DIALOG);
    for (const char* text : {"Your current OS is v0.97, build 5.", "Restarting..."})
    {
        SCOPED_TRACE(text);
        frame->SetStatusText(text);
        EXPECT_EQ(status->GetLabel(), text);
        EXPECT_EQ(Description(frame), text);
        EXPECT_EQ(Description(button), text);
    }
    // The window's title and the button's label are the system's own names of them.
    EXPECT_EQ(frame->GetTitle(), "Cendra OS Update");
    EXPECT_EQ(button->GetLabel(), "Update");
}

TEST_F(WindowAccessibility, LogoIsNamedAfterTheProduct)
{
    wxStaticBitmap* logo = Find<wxStaticBitmap>(frame, "ID_LOGO");
    ASSERT_NE(logo, nullptr);
    EXPECT_EQ(Name(logo), "Cendra");
}

TEST_F(WindowAccessibility, UpdateTakesTheFocusWhenItBecomesEnabled)
{
    frame->Show();
    GuiTest::Settle();
    EXPECT_NE(wxWindow::FindFocus(), button) << "it cannot take it while it is disabled";
    frame->EnableUpdate(true);
    EXPECT_EQ(wxWindow::FindFocus(), button);

    // Disabled while an update runs, the button gives the focus up; it takes it back as Done.
    frame->EnableUpdate(false);
    EXPECT_NE(wxWindow::FindFocus(), button);
    frame->OnUpdateDone();
    EXPECT_EQ(wxWindow::FindFocus(), button);

    // Enabled while it is enabled already, it leaves the focus where the user has put it.
    ::SetFocus(nullptr);
    ASSERT_EQ(wxWindow::FindFocus(), nullptr);
    frame->EnableUpdate(true);
    EXPECT_EQ(wxWindow::FindFocus(), nullptr);
}

} // namespace
