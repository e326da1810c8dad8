// The main window with the program's own layout and resource table.
#include "GuiTest.h"
#include "app/Application.h"
#include "app/IconGroup.h"
#include "app/ImageTransferFrame.h"
#include "app/gui/GuiFiles.h"
#include "platform/Resources.h"
#include "usb/Factory.h"
#include "usb/PortUSB.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <wx/button.h>
#include <wx/filesys.h>
#include <wx/gauge.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/testing.h>

using GuiTest::Find;

namespace
{

// Checks the program's main window against the layout and resources built into the program, with a
// real window built anew for each test that uses the fixture. The tests find controls by their XRC
// id, drive the window through its own methods and then compare labels, sizes, flags and the list
// of calls kept by the recording frame. Later tests need no fixture: they check the colour
// arithmetic, the embedded binary files and the icon group parser, the last also with deliberately
// damaged bytes. All of them depend on main(), which starts the toolkit with the program's own
// application object.
class MainWindow : public testing::Test
{
protected:
    void SetUp() override
    {
        // Empties the problem log before the window is made, so that a test reading the log
        // afterwards sees what this window's construction reported and nothing left over from an
        // earlier test.
        GuiTest::TakeLoggedProblems();
        frame = new GuiTest::CRecordingFrame;
    }
    void TearDown() override { GuiTest::DestroyFrame(frame); }

    // These accessors look the control up again on each call, so the fixture keeps no pointer that
    // could outlive the frame.
    wxButton* Button() { return Find<wxButton>(frame, "ID_UPDATE_BUTTON"); }
    wxGauge* Gauge() { return Find<wxGauge>(frame, "ID_PROGRESS_BAR"); }
    wxStaticText* Text(const char* id) { return Find<wxStaticText>(frame, id); }
    wxPanel* Panel() { return Find<wxPanel>(frame, "ID_PANEL"); }

    GuiTest::CRecordingFrame* frame = nullptr;
};

// Reads the whole file as raw bytes; binary mode keeps line-end translation from altering them. A
// file that cannot be opened gives an empty vector rather than an error, so a caller has to check
// for emptiness before it compares.
std::vector<std::uint8_t> ReadFile(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(MainWindow, StartsWithTheImageVersionAndTheRequestToConnect)
{
    EXPECT_EQ(GuiTest::OSText(frame), "v0.98");
    EXPECT_EQ(GuiTest::StatusText(frame), "Please connect your Cendra to the USB port.");
    // The number matches the 212 that main() passes to the application object, so the two have to
    // be changed together.
    EXPECT_EQ(Text("ID_APP_BUILD_STATIC_TEXT")->GetLabel(), "b212");
    EXPECT_EQ(Button()->GetLabel(), "Update");
    EXPECT_FALSE(Button()->IsEnabled());
    EXPECT_EQ(Gauge()->GetValue(), 0);
    EXPECT_EQ(Gauge()->GetRange(), 100);
    EXPECT_EQ(GuiTest::TakeLoggedProblems(), std::vector<std::string>());
}

TEST_F(MainWindow, CheckingTheImageAgainShowsItsVersionThenTheRequest)
{
    frame->LoadOSImage();
    // The whole list is compared, order included, so this also needs the window's construction to
    // have left no entries in it. A virtual call made from a base class constructor does not reach
    // a derived override.
    EXPECT_EQ(frame->calls, (std::vector<std::string>{
                                "SetOSVersionText: v0.98",
                                "SetStatusText: Please connect your Cendra to the USB port.",
                            }));
}

TEST_F(MainWindow, IsADialogWithCaptionSystemMenuAndCloseBoxOnly)
{
    EXPECT_EQ(frame->GetTitle(), "Cendra OS Update");
    EXPECT_EQ(frame->GetName(), "dialog");
    EXPECT_EQ(frame->GetParent(), nullptr);
    // The object is a CRecordingFrame, yet its class information is that of the base class; the
    // wide literal is needed because GetClassName() returns wide characters here.
    EXPECT_STREQ(frame->GetClassInfo()->GetClassName(), L"CImageTransferFrame");
    EXPECT_TRUE(frame->IsKindOf(wxCLASSINFO(wxDialog)));
    // The mask picks out six style bits and the comparison then demands exactly three of them, so
    // a resize border or a minimize or maximize box fails the test, while style bits outside the
    // mask are ignored.
    EXPECT_EQ(frame->GetWindowStyleFlag() & (wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX |
                                             wxRESIZE_BORDER | wxMINIMIZE_BOX | wxMAXIMIZE_BOX),
              wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX);
    // A class that is not dynamic can be found by name but not created by name through the
    // toolkit's class information.
    EXPECT_EQ(wxClassInfo::FindClass("CImageTransferFrame")->IsDynamic(), false);
}

TEST_F(MainWindow, IsSizedToItsLayout)
{
    wxPanel* panel = Panel();
    ASSERT_NE(panel, nullptr);
    EXPECT_STREQ(panel->GetClassInfo()->GetClassName(), L"myXRCPanel");
    EXPECT_EQ(panel->GetParent(), frame);
    // The client area is exactly what the sizer asks for, and the next check makes that the
    // smallest size too: a layout change that needs more room must enlarge the window, not squeeze
    // the controls.
    EXPECT_EQ(frame->GetClientSize(), panel->GetSizer()->GetMinSize());
    EXPECT_EQ(frame->GetMinSize(), frame->GetSize());
    EXPECT_EQ(panel->GetBackgroundColour(), wxColour("#b31515"));

    EXPECT_EQ(Gauge()->GetSize(), wxSize(400, 12));
    EXPECT_EQ(Text("ID_STATIC_TEXT")->GetSize().x, 400);
    wxStaticBitmap* logo = Find<wxStaticBitmap>(frame, "ID_LOGO");
    ASSERT_NE(logo, nullptr);
    EXPECT_EQ(logo->GetBitmap().GetSize(), wxSize(499, 111));
    EXPECT_TRUE(logo->GetBitmap().HasAlpha());
}

// The panel's vertical sizer, item by item, as the layout gives it.
TEST_F(MainWindow, LayoutHasItsItemsFlagsAndBorders)
{
    // One expected sizer item. The last three fields are read for "sizer" entries only, so spacers
    // and plain controls leave them at their defaults.
    struct Item
    {
        const char* what; // "spacer WxH", "sizer", or the XRC id of a control
        int flags;
        int border;
        const char* inner = nullptr; // the control inside a nested horizontal sizer
        int innerFlags = 0;
        int innerBorder = 0;
    };
    // The order counts: entry i is compared with the sizer's item i, so an item inserted into the
    // layout needs its row at the same place here.
    const Item expected[] = {
        {"spacer 5x10", wxALIGN_CENTER_HORIZONTAL, 5},
        {"sizer", wxGROW | wxTOP | wxBOTTOM, 5, "ID_LOGO",
         wxALIGN_CENTER_VERTICAL | wxLEFT | wxRIGHT | wxTOP, 5},
        {"ID_OS_STATIC_TEXT", wxGROW | wxALL, 0},
        {"spacer 5x5", wxALIGN_CENTER_HORIZONTAL | wxTOP | wxBOTTOM, 10},
        {"ID_PROGRESS_BAR", wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT | wxBOTTOM, 5},
        {"sizer", wxALIGN_CENTER_HORIZONTAL, 5, "ID_STATIC_TEXT", wxALIGN_CENTER_VERTICAL | wxALL,
         5},
        {"spacer 5x10", wxALIGN_CENTER_HORIZONTAL, 5},
        {"ID_UPDATE_BUTTON", wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT, 5},
        {"sizer", wxALIGN_RIGHT, 5, "ID_APP_BUILD_STATIC_TEXT", wxALIGN_TOP | wxRIGHT | wxBOTTOM,
         5},
    };
    auto* sizer = dynamic_cast<wxBoxSizer*>(Panel()->GetSizer());
    ASSERT_NE(sizer, nullptr);
    EXPECT_EQ(sizer->GetOrientation(), wxVERTICAL);
    // This has to stop the test when the counts differ, because the loop below uses the table's
    // index to fetch sizer items.
    ASSERT_EQ(sizer->GetItemCount(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i)
    {
        const Item& want = expected[i];
        SCOPED_TRACE(testing::Message() << "item " << i + 1 << ": " << want.what);
        wxSizerItem* item = sizer->GetItem(i);
        EXPECT_EQ(item->GetFlag(), want.flags);
        EXPECT_EQ(item->GetBorder(), want.border);
        // A std::string is needed here: comparing the bare pointer with a literal would compare
        // addresses, not text.
        const std::string what = want.what;
        if (what.starts_with("spacer"))
        {
            ASSERT_TRUE(item->IsSpacer());
            const wxSize size = item->GetSpacer();
            // The size is turned back into the table's notation and compared as text: a spacer 5
            // wide and 10 high becomes "spacer 5x10".
            EXPECT_EQ(what, wxString::Format("spacer %dx%d", size.x, size.y).ToStdString());
        }
        else if (what == "sizer")
        {
            auto* inner = dynamic_cast<wxBoxSizer*>(item->GetSizer());
            ASSERT_NE(inner, nullptr);
            EXPECT_EQ(inner->GetOrientation(), wxHORIZONTAL);
            ASSERT_EQ(inner->GetItemCount(), 1u);
            // The typed zero selects the overload that takes an index; a plain 0 could also be a
            // null window or sizer pointer and would be ambiguous.
            wxSizerItem* control = inner->GetItem(std::size_t{0});
            ASSERT_TRUE(control->IsWindow());
            EXPECT_EQ(control->GetWindow()->GetId(), XRCID(want.inner));
            EXPECT_EQ(control->GetFlag(), want.innerFlags);
            EXPECT_EQ(control->GetBorder(), want.innerBorder);
        }
        else
        {
            ASSERT_TRUE(item->IsWindow());
            EXPECT_EQ(item->GetWindow()->GetId(), XRCID(want.what));
        }
    }
}

TEST_F(MainWindow, ControlsHaveTheirStylesColoursAndFont)
{
    // The style lists bits that must be present, not the complete style. A null colour means that
    // the foreground colour is not checked, as for the button.
    struct Case
    {
        const char* id;
        long style;
        const char* colour;
    };
    const Case cases[] = {
        {"ID_OS_STATIC_TEXT", wxALIGN_CENTRE | wxST_NO_AUTORESIZE, "#FFFFFF"},
        {"ID_STATIC_TEXT", wxALIGN_CENTRE | wxST_NO_AUTORESIZE, "#FFFFFF"},
        {"ID_APP_BUILD_STATIC_TEXT", wxALIGN_RIGHT | wxST_NO_AUTORESIZE, "#630505"},
        {"ID_PROGRESS_BAR", wxGA_HORIZONTAL | wxGA_SMOOTH, "#FFFFFF"},
        {"ID_UPDATE_BUTTON", wxBU_EXACTFIT, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.id);
        // The general lookup is used instead of Find because the rows name controls of different
        // classes.
        wxWindow* control = frame->FindWindow(XRCID(c.id));
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(control->GetWindowStyleFlag() & c.style, c.style);
        if (c.colour)
        {
            EXPECT_EQ(control->GetForegroundColour(), wxColour(c.colour));
        }
    }
    // The layout holds the OS text twice, for two platforms; exactly one is made here, with the
    // font of the "win" entry.
    int osTexts = 0;
    // Counting is necessary because a lookup by id stops at one match and would hide a duplicate.
    // Each comparison adds 0 or 1 to the total.
    for (wxWindow* child : Panel()->GetChildren())
        osTexts += child->GetId() == XRCID("ID_OS_STATIC_TEXT");
    EXPECT_EQ(osTexts, 1);
    const wxFont font = Text("ID_OS_STATIC_TEXT")->GetFont();
    EXPECT_EQ(font.GetPointSize(), 12);
    EXPECT_EQ(font.GetFamily(), wxFONTFAMILY_SWISS);
    EXPECT_EQ(font.GetWeight(), wxFONTWEIGHT_BOLD);
}

TEST_F(MainWindow, LayoutAndLogoLiveInTheInMemoryFileSystemUnderTheCompilersNames)
{
    wxFileSystem fileSystem;
    for (const char* name :
         {"memory:XRC_resource/gui.cpp$._gui.xrc", "memory:XRC_resource/gui.cpp$logo.png"})
    {
        SCOPED_TRACE(name);
        // OpenFile hands over a new object that the caller must delete, or null when there is no
        // such file; the smart pointer covers both.
        const std::unique_ptr<wxFSFile> file(fileSystem.OpenFile(name));
        EXPECT_NE(file, nullptr);
    }
    const std::unique_ptr<wxFSFile> probe(fileSystem.OpenFile("memory:XRC_resource/dummy_file"));
    EXPECT_EQ(probe, nullptr);

    // The logo as embedded: PNG, 499 x 111, 8 bits per channel, RGBA (colour type 6).
    const XrcFile* logo = nullptr;
    for (const XrcFile& file : GuiXrcFiles())
        if (std::string_view(file.name) == "XRC_resource/gui.cpp$logo.png")
            logo = &file;
    ASSERT_NE(logo, nullptr);
    // The comparison below reads ten bytes starting at offset 16, so up to offset 25; this check
    // keeps it inside the data.
    ASSERT_GT(logo->size, 26u);
    // A PNG starts with an 8-byte signature, then the first chunk's 4-byte length and 4-byte type,
    // which puts the width at offset 16. Numbers are big-endian: 0, 0, 1, 243 is 1 * 256 + 243 =
    // 499.
    const unsigned char ihdr[] = {0, 0, 1, 243, 0, 0, 0, 111, 8, 6};
    EXPECT_TRUE(std::equal(std::begin(ihdr), std::end(ihdr), logo->data + 16));
}

TEST_F(MainWindow, IconIsTheGroupsImageOfTheDefaultSize)
{
    const auto group = Platform::FindResource("ICON", "APPICON");
    ASSERT_TRUE(group);
    const CIconGroup icons(group->data, group->size);
    EXPECT_EQ(icons.GetSizes(), (std::vector<int>{256, 48, 32, 16}));
    for (int size : {256, 48, 32, 16})
    {
        SCOPED_TRACE(size);
        const wxIcon icon = icons.GetIcon(size);
        ASSERT_TRUE(icon.IsOk());
        EXPECT_EQ(icon.GetSize(), wxSize(size, size));
        // The product red behind a white "C": a pixel on the left edge's middle is red.
        const wxImage image = wxBitmap(icon).ConvertToImage();
        // The sample point scales with the image: at width 16 it is pixel (1, 8), at width 256 it
        // is (16, 128).
        const int edge = size / 16, middle = size / 2;
        EXPECT_GT(image.GetRed(edge, middle), 150);
        EXPECT_LT(image.GetGreen(edge, middle), 60);
    }
    const wxIcon windowIcon = frame->GetIcon();
    ASSERT_TRUE(windowIcon.IsOk());
    EXPECT_EQ(windowIcon.GetSize(), wxSize(32, 32));
}

// The label depends on history, not just on the enabled state. Before a completion, disabling
// keeps "Update". After one, the first disable changes "Done" to "Send", and later enabling or
// disabling keeps "Send" until another completion brings "Done" back.
TEST_F(MainWindow, ButtonFollowsTheUpdateStates)
{
    struct Step
    {
        const char* action;
        const char* label;
        bool enabled;
    };
    struct Case
    {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"instrument identified", {{"enable", "Update", true}}},
        {"engine takes the button", {{"enable", "Update", true}, {"disable", "Update", false}}},
        {"update completed", {{"done", "Done", true}}},
        {"disabled after done", {{"done", "Done", true}, {"disable", "Send", false}}},
        {"enabled again after done",
         {{"done", "Done", true}, {"disable", "Send", false}, {"enable", "Send", true}}},
        {"enabling while done keeps Done", {{"done", "Done", true}, {"enable", "Done", true}}},
        {"second completion",
         {{"done", "Done", true}, {"disable", "Send", false}, {"done", "Done", true}}},
        {"only the first disable after done renames",
         {{"done", "Done", true},
          {"disable", "Send", false},
          {"enable", "Send", true},
          {"disable", "Send", false}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case needs a window of its own because a completion leaves its mark on the window,
        // and the next case must start from "Update". The fixture's frame stays open beside it,
        // unused.
        GuiTest::CRecordingFrame* window = new GuiTest::CRecordingFrame;
        wxButton* button = Find<wxButton>(window, "ID_UPDATE_BUTTON");
        for (const Step& step : c.steps)
        {
            SCOPED_TRACE(step.action);
            // Any word other than "enable" and "disable" is run as a completion, so a new kind of
            // step needs a branch of its own.
            const std::string action = step.action;
            if (action == "enable")
                window->EnableUpdate(true);
            else if (action == "disable")
                window->EnableUpdate(false);
            else
                window->OnUpdateDone();
            EXPECT_EQ(button->GetLabel(), step.label);
            EXPECT_EQ(button->IsEnabled(), step.enabled);
        }
        GuiTest::DestroyFrame(window);
    }
}

TEST_F(MainWindow, ProgressSinkReachesTheControls)
{
    frame->SetProgress(42);
    EXPECT_EQ(Gauge()->GetValue(), 42);
    frame->SetStatusText("Sending update...");
    EXPECT_EQ(GuiTest::StatusText(frame), "Sending update...");
    frame->ShowMessage("Restarting...");
    EXPECT_EQ(GuiTest::StatusText(frame), "Restarting...");
    frame->SetOSVersionText("v1.02");
    EXPECT_EQ(GuiTest::OSText(frame), "v1.02");

    frame->SetInstrumentInfo("OS v0.97 (build 3), Boot v1.00");
    // "Boot" occurs in the instrument's details but in none of the texts set above, so finding it
    // in a child's label would mean that the details are displayed.
    for (wxWindow* child : Panel()->GetChildren())
        EXPECT_EQ(child->GetLabel().Find("Boot"), wxNOT_FOUND) << child->GetName();
}

TEST_F(MainWindow, CompletedUpdateAllowsSleepAgain)
{
    // The sleep setting is reached through free functions and does not belong to the frame, so the
    // test must end with sleep allowed again; the completion at its end does that.
    AllowSystemSleep(false);
    EXPECT_FALSE(IsSystemSleepAllowed());
    frame->EnableUpdate(false);
    EXPECT_FALSE(IsSystemSleepAllowed()) << "only a completed update ends the request";
    frame->OnUpdateDone();
    EXPECT_TRUE(IsSystemSleepAllowed());
}

// The window's column of the contributor guide's table of events: the window is the last handler
// of the factory's chain and the port's target, and of all the USB events its own tables take the
// factory's status and the port's access denied only. What they leave goes on to the application.
TEST_F(MainWindow, OfTheUSBEventsTakesOnlyTheFactoryStatusAndTheAccessDenied)
{
    using namespace Kelm;
    // As a handler of a chain, which asks the window object itself, not its pushed handlers.
    wxEvtHandler& window = *frame;
    const wxEventType untakenUSB[] = {
        USB::EVT_FACTORY_ARRIVAL, USB::EVT_FACTORY_REMOVAL,   USB::EVT_FACTORY_BUSY,
        USB::EVT_STREAM_OPENED,   USB::EVT_STREAM_CLOSED,     USB::EVT_STREAM_READ,
        USB::EVT_STREAM_WRITTEN,  USB::EVT_STREAM_EVENT_DATA, USB::EVT_STREAM_ERROR};
    for (const wxEventType type : untakenUSB)
    {
        // ProcessEventLocally answers false when no handler takes the event or when the handler
        // skips it, which is what lets a chain pass it on.
        USB::CEvent event(type, 0);
        EXPECT_FALSE(window.ProcessEventLocally(event)) << type;
    }
    const wxEventType untakenPort[] = {Port::EVT_PORT_OPENED, Port::EVT_PORT_CLOSED,
                                       Port::EVT_PORT_ERROR};
    for (const wxEventType type : untakenPort)
    {
        Port::CPortUSBEvent event(type, "text");
        EXPECT_FALSE(window.ProcessEventLocally(event)) << type;
    }

    USB::CEvent status(USB::EVT_FACTORY_STATUS, USB::kNoSlot, -1, "Undefined product type");
    EXPECT_TRUE(window.ProcessEventLocally(status));
    // The list is searched rather than compared whole, so other recorded calls do not matter. The
    // event's text must arrive through ShowMessage and then stand in the status line.
    EXPECT_NE(
        std::find(frame->calls.begin(), frame->calls.end(), "ShowMessage: Undefined product type"),
        frame->calls.end());
    EXPECT_EQ(GuiTest::StatusText(frame), "Undefined product type");
    Port::CPortUSBEventEx denied(Port::EVT_PORT_ACCESS_DENIED, "Access denied", 0);
    // Declared outside the macro so that the result survives it. The macro answers the expected
    // message box with OK, and without that the modal box would wait for a user; it also fails the
    // test if no box appears.
    bool taken = false;
    wxTEST_DIALOG(taken = window.ProcessEventLocally(denied),
                  wxExpectModal<wxMessageDialog>(wxID_OK));
    EXPECT_TRUE(taken);
}

TEST(FallbackBuildTextColour, DarkensThePanelColourWithWrapAround)
{
    struct Case
    {
        const char* panel;
        const char* text;
    };
    // The cases fix the rule: red loses 0x50, green and blue lose 0x10, each modulo 256. So b3 15
    // 15 becomes 63 05 05, and black becomes b0 f0 f0, since 0 - 0x50 wraps to 0xb0 and 0 - 0x10
    // to 0xf0.
    const Case cases[] = {
        {"#b31515", "#630505"}, // the layout's own red gives the layout's own build text colour
        {"#501010", "#000000"}, // exactly to zero
        {"#4f0f0f", "#ffffff"}, // one below zero wraps to 255
        {"#000000", "#b0f0f0"}, {"#ffffff", "#afefef"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.panel);
        const wxColour colour = FallbackBuildTextColour(wxColour(c.panel));
        EXPECT_EQ(colour, wxColour(c.text));
        EXPECT_EQ(colour.Alpha(), wxALPHA_OPAQUE);
    }
}

TEST(ProgramResources, CarryTheBuildsFilesUnchanged)
{
    struct Case
    {
        int id;
        const char* file;
    };
    for (const Case& c : {Case{101, CENDRA_OS_IMAGE_FILE}, Case{105, CENDRA_DRIVER_INSTALLER_FILE}})
    {
        SCOPED_TRACE(c.file);
        const std::vector<std::uint8_t> expected = ReadFile(c.file);
        // A wrong path also reads as empty, so the test stops here instead of comparing the
        // resource with nothing.
        ASSERT_FALSE(expected.empty());
        const auto resource = Platform::FindResource("BIN", c.id);
        ASSERT_TRUE(resource);
        // The form with both end pointers returns false on unequal lengths instead of running past
        // the shorter range. The size check after it puts the two lengths into the failure
        // message.
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), resource->data,
                               resource->data + resource->size));
        EXPECT_EQ(resource->size, expected.size());
    }
    // Type and id must both match: 101 exists, but as "BIN", and "APPICON" exists, but as "ICON".
    EXPECT_FALSE(Platform::FindResource("BIN", 102));
    EXPECT_FALSE(Platform::FindResource("ICON", 101));
    EXPECT_FALSE(Platform::FindResource("BIN", "APPICON"));
    EXPECT_FALSE(Platform::FindResource("ICON", 0)) << "a named resource has no number";
}

// Malformed groups must not be read outside their bytes (the tests also run under
// AddressSanitizer); each case gives the widths that survive.
TEST(IconGroup, KeepsOnlyImagesInsideTheBytes)
{
    const auto group = Platform::FindResource("ICON", "APPICON");
    ASSERT_TRUE(group);
    const std::vector<std::uint8_t> good(group->data, group->data + group->size);
    // Overwrites four bytes with the value, low byte first, as icon files store numbers:
    // 0xFFFFFFF0 is written as F0 FF FF FF. It does not check the range, so at + 3 must lie inside
    // the vector.
    const auto put32 = [](std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    };
    struct Case
    {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> change;
        std::vector<int> sizes;
    };
    // An icon file has a 6-byte header with the type at offset 2 and the count at 4, then 16-byte
    // entries with the data length at offset 8 and the data position at 12. So 6 + 12 is the first
    // entry's position and 6 + 16 + 8 the second's length. A bad header or count rejects the whole
    // group, while a bad entry costs only its own image. Adding a position to 0xFFFFFFF0 in 32
    // bits would wrap to a small number that seems to fit.
    const Case cases[] = {
        {"whole", [](auto&) {}, {256, 48, 32, 16}},
        {"empty", [](auto& b) { b.clear(); }, {}},
        {"header only", [](auto& b) { b.resize(6); }, {}},
        {"count beyond the bytes", [](auto& b) { b[4] = b[5] = 0xFF; }, {}},
        {"not an icon file", [](auto& b) { b[2] = 2; }, {}},
        {"cut inside the last image", [](auto& b) { b.pop_back(); }, {256, 48, 32}},
        {"first image past the end",
         [&](auto& b) { put32(b, 6 + 12, static_cast<std::uint32_t>(b.size())); },
         {48, 32, 16}},
        {"length that wraps around",
         [&](auto& b) { put32(b, 6 + 16 + 8, 0xFFFFFFF0u); },
         {256, 32, 16}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bytes = good;
        c.change(bytes);
        // A copy of exactly the changed size, so that reading past it is caught.
        const std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[bytes.size()]);
        std::copy(bytes.begin(), bytes.end(), exact.get());
        // In the "empty" case this passes a valid pointer to an array of no elements, with size 0.
        const CIconGroup icons(exact.get(), bytes.size());
        EXPECT_EQ(icons.GetSizes(), c.sizes);
        if (!c.sizes.empty())
        {
            // Width 32 survives in every case that keeps any image, so the lookup must give a
            // usable icon there.
            EXPECT_TRUE(icons.GetIcon(32).IsOk());
        }
    }
}

TEST(IconGroup, PicksTheAskedWidthElseTheNextWiderElseTheWidest)
{
    const auto group = Platform::FindResource("ICON", "APPICON");
    ASSERT_TRUE(group);
    const CIconGroup icons(group->data, group->size);
    // The pairs are asked and received widths. 24 falls between 16 and 32 and gets 32; 64 is wider
    // than 48 and gets 256; 512 is wider than everything and gets the widest, 256.
    const std::pair<int, int> cases[] = {{16, 16}, {24, 32}, {32, 32}, {64, 256}, {512, 256}};
    for (const auto& [asked, got] : cases)
    {
        SCOPED_TRACE(asked);
        EXPECT_EQ(icons.GetIcon(asked).GetWidth(), got);
    }
}

} // namespace

// Runs the tests inside the real application object, whose title and build number the window tests
// expect as "Cendra OS Update" and "b212". The object is created with new and handed to Run;
// nothing here deletes it.
int main(int argc, char** argv)
{
    return GuiTest::Run(argc, argv, new Kelm::CApplication("Cendra OS Update", 111, 212, 0));
}
