// What a screen reader learns of the main window, read from the toolkit's own accessibility
// objects (those that the accessibility bridge shows), and where the keyboard focus goes.
#include "GuiTest.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

using GuiTest::Find;

namespace
{

GtkWidget* WidgetOf(wxWindow* window)
{
    return static_cast<GtkWidget*>(window->GetHandle());
}

AtkObject* AccessibleOf(wxWindow* window)
{
    return gtk_widget_get_accessible(WidgetOf(window));
}

// The objects that the relation of that type leads to from object.
std::vector<AtkObject*> Related(AtkObject* object, AtkRelationType type)
{
    std::vector<AtkObject*> targets;
    AtkRelationSet* relations = atk_object_ref_relation_set(object);
    if (AtkRelation* relation = atk_relation_set_get_relation_by_type(relations, type))
    {
        GPtrArray* found = atk_relation_get_target(relation);
        for (guint i = 0; i < found->len; ++i)
            targets.push_back(static_cast<AtkObject*>(g_ptr_array_index(found, i)));
    }
    g_object_unref(relations);
    return targets;
}

wxString Text(const gchar* text)
{
    return text ? wxString::FromUTF8(text) : wxString("(none)");
}

void CountNotice(GObject*, GParamSpec*, gpointer count)
{
    ++*static_cast<int*>(count);
}

class WindowAccessibility : public testing::Test
{
protected:
    void SetUp() override
    {
        frame = new GuiTest::CRecordingFrame;
        frame->Show();
        GuiTest::Settle();
        status = Find<wxStaticText>(frame, "ID_STATIC_TEXT");
        gauge = Find<wxGauge>(frame, "ID_PROGRESS_BAR");
        button = Find<wxButton>(frame, "ID_UPDATE_BUTTON");
        ASSERT_TRUE(status && gauge && button);
    }
    void TearDown() override { GuiTest::DestroyFrame(frame); }

    // The control that has the keyboard focus within the window, whether or not the window is the
    // active one.
    GtkWidget* Focused() { return gtk_window_get_focus(GTK_WINDOW(WidgetOf(frame))); }

    GuiTest::CRecordingFrame* frame = nullptr;
    wxStaticText* status = nullptr;
    wxGauge* gauge = nullptr;
    wxButton* button = nullptr;
};

TEST_F(WindowAccessibility, GaugeIsLabelledAndNamedByTheStatusLine)
{
    AtkObject* line = AccessibleOf(status);
    AtkObject* bar = AccessibleOf(gauge);
    EXPECT_EQ(Related(bar, ATK_RELATION_LABELLED_BY), std::vector<AtkObject*>{line});
    EXPECT_EQ(Related(line, ATK_RELATION_LABEL_FOR), std::vector<AtkObject*>{bar});
    EXPECT_EQ(Text(atk_object_get_name(bar)), "Please connect your Cendra to the USB port.");
    frame->SetStatusText("Sending update...");
    EXPECT_EQ(Text(atk_object_get_name(bar)), "Sending update...");
}

TEST_F(WindowAccessibility, WindowAndButtonAreDescribedByTheStatusLine)
{
    AtkObject* window = AccessibleOf(frame);
    EXPECT_EQ(atk_object_get_role(window), ATK_ROLE_DIALOG);
    for (const char* text : {"Your current OS is v0.97, build 5.", "Restarting..."})
    {
        SCOPED_TRACE(text);
        frame->SetStatusText(text);
        EXPECT_EQ(Text(atk_object_get_name(AccessibleOf(status))), text);
        EXPECT_EQ(Text(atk_object_get_description(window)), text);
        EXPECT_EQ(Text(atk_object_get_description(AccessibleOf(button))), text);
    }
    EXPECT_EQ(Text(atk_object_get_name(window)), "Cendra OS Update");
    EXPECT_EQ(Text(atk_object_get_name(AccessibleOf(button))), "Update");
}

TEST_F(WindowAccessibility, LogoIsNamedAfterTheProduct)
{
    wxStaticBitmap* logo = Find<wxStaticBitmap>(frame, "ID_LOGO");
    ASSERT_NE(logo, nullptr);
    EXPECT_EQ(Text(atk_object_get_name(AccessibleOf(logo))), "Cendra");
}

// Each change of the gauge's value is told to screen readers; a value set again is not a change.
TEST_F(WindowAccessibility, GaugeIsSetOnlyWhenItsValueChanges)
{
    int notices = 0;
    const gulong handler =
        g_signal_connect(WidgetOf(gauge), "notify::fraction", G_CALLBACK(CountNotice), &notices);
    for (int percent : {0, 1, 1, 1, 2, 2, 30, 30, 30, 50, 30, 100, 100})
        frame->SetProgress(percent);
    g_signal_handler_disconnect(WidgetOf(gauge), handler);
    EXPECT_EQ(notices, 6); // 1, 2, 30, 50, 30 and 100; it starts at 0
    EXPECT_EQ(gauge->GetValue(), 100);
}

TEST_F(WindowAccessibility, UpdateTakesTheFocusWhenItBecomesEnabled)
{
    EXPECT_EQ(Focused(), nullptr) << "nothing can take it while the button is disabled";
    frame->EnableUpdate(true);
    EXPECT_EQ(Focused(), WidgetOf(button));

    // Disabled while an update runs, the button gives the focus up; it takes it back as Done.
    frame->EnableUpdate(false);
    EXPECT_NE(Focused(), WidgetOf(button));
    frame->OnUpdateDone();
    EXPECT_EQ(Focused(), WidgetOf(button));

    // Enabled while it is enabled already, it leaves the focus where the user has put it.
    gtk_window_set_focus(GTK_WINDOW(WidgetOf(frame)), nullptr);
    frame->EnableUpdate(true);
    EXPECT_EQ(Focused(), nullptr);
}

} // namespace
