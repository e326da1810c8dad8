// The application object through one whole run: start-up with arguments that must be ignored, the
// completed-update notice, and the end when the window closes. The tests follow that run in order.
#include "GuiTest.h"
#include "app/ImageTransferApp.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/config.h>
#include <wx/image.h>
#include <wx/panel.h>
#include <wx/sstream.h>
#include <wx/timer.h>
#include <wx/xml/xml.h>
#ifdef _WIN32
#include <windows.h>
#endif

namespace
{

std::filesystem::path g_home;

CImageTransferApp& App()
{
    return *static_cast<CImageTransferApp*>(wxTheApp);
}

TEST(Application, StartsUnderTheVendorAndApplicationNames)
{
    EXPECT_EQ(App().GetVendorName(), "Harrik");
    EXPECT_EQ(App().GetAppName(), "Cendra OS Update");
    EXPECT_EQ(App().GetName(), "Cendra OS Update");
    EXPECT_EQ(App().GetVersion(), 111);
    EXPECT_EQ(App().GetBuild(), 212);
    EXPECT_EQ(App().GetFlags(), 0);
    EXPECT_STREQ(App().GetClassInfo()->GetClassName(), L"CImageTransferApp");
    const wxClassInfo* base = wxClassInfo::FindClass("CApplication");
    ASSERT_NE(base, nullptr);
    EXPECT_FALSE(base->IsDynamic());
    EXPECT_TRUE(App().IsKindOf(base));
}

TEST(Application, CreatesTheConfigurationObjectAndWritesNothing)
{
    wxConfigBase* config = wxConfigBase::Get(false);
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(App().GetConfig(), config);
    EXPECT_EQ(config->GetAppName(), "Cendra OS Update");
    EXPECT_EQ(config->GetNumberOfEntries(true), 0u);
    EXPECT_EQ(config->GetNumberOfGroups(true), 0u);
}

TEST(Application, AddsTheImageHandlersInOrder)
{
    std::vector<wxBitmapType> added;
    for (const wxObject* object : wxImage::GetHandlers())
    {
        const auto* handler = static_cast<const wxImageHandler*>(object);
        if (handler->GetType() != wxBITMAP_TYPE_BMP) // the toolkit's own, always there
            added.push_back(handler->GetType());
    }
    EXPECT_EQ(added, (std::vector<wxBitmapType>{wxBITMAP_TYPE_XPM, wxBITMAP_TYPE_PNG,
                                                wxBITMAP_TYPE_JPEG, wxBITMAP_TYPE_GIF}));
    const wxImageHandler* jpeg = wxImage::FindHandler(wxBITMAP_TYPE_JPEG);
    ASSERT_NE(jpeg, nullptr);
    EXPECT_EQ(jpeg->GetExtension(), "jpg");
    wxArrayString alternatives;
    alternatives.Add("jpeg");
    alternatives.Add("jpe");
    EXPECT_EQ(jpeg->GetAltExtensions(), alternatives);
}

TEST(Application, RegistersAllLayoutHandlers)
{
    // Controls that the program's own layout does not use.
    wxStringInputStream text(R"(<?xml version="1.0"?>
<resource version="2.3.0.1" xmlns="http://www.wxwidgets.org/wxxrc">
  <object class="wxPanel" name="OTHERS">
    <object class="wxBoxSizer">
      <object class="sizeritem"><object class="wxSlider" name="SLIDER"/></object>
      <object class="sizeritem"><object class="wxListBox" name="LIST"/></object>
      <object class="sizeritem"><object class="wxCheckBox" name="CHECK"/></object>
      <object class="sizeritem"><object class="wxTextCtrl" name="TEXT"/></object>
    </object>
  </object>
</resource>)");
    auto* document = new wxXmlDocument(text);
    ASSERT_TRUE(document->IsOk());
    ASSERT_TRUE(wxXmlResource::Get()->LoadDocument(document, "others"));
    wxPanel* panel = wxXmlResource::Get()->LoadPanel(App().GetFrame(), "OTHERS");
    ASSERT_NE(panel, nullptr);
    for (const char* id : {"SLIDER", "LIST", "CHECK", "TEXT"})
        EXPECT_NE(panel->FindWindow(XRCID(id)), nullptr) << id;
    panel->Destroy();
    wxXmlResource::Get()->Unload("others");
}

TEST(Application, ShowsTheWindowAsTopWindowDespiteTheArguments)
{
    // main() handed "--help", an unknown option and a file name to the toolkit; the toolkit's own
    // option parsing would have refused to start.
    ASSERT_EQ(App().argc, 4);
    CImageTransferFrame* frame = App().GetFrame();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(App().GetTopWindow(), frame);
    EXPECT_TRUE(frame->IsShown());
    EXPECT_EQ(frame->GetTitle(), "Cendra OS Update");
    EXPECT_EQ(GuiTest::StatusText(frame), "Please connect your Cendra to the USB port.");
    EXPECT_EQ(GuiTest::TakeLoggedProblems(), std::vector<std::string>());
}

TEST(Application, PassesACompletedUpdateToTheWindow)
{
    auto* button = GuiTest::Find<wxButton>(App().GetFrame(), "ID_UPDATE_BUTTON");
    AllowSystemSleep(false);
    // As the update engine reaches it: the window hands the application object to each engine.
    auto* sink = dynamic_cast<IUpdateDoneSink*>(wxAppConsole::GetInstance());
    ASSERT_NE(sink, nullptr);
    sink->OnUpdateDone();
    EXPECT_EQ(button->GetLabel(), "Done");
    EXPECT_TRUE(button->IsEnabled());
    EXPECT_TRUE(IsSystemSleepAllowed());
}

TEST(Application, EndsWhenTheWindowClosesAndReleasesTheConfiguration)
{
    // A safety net only: the window's close ends the loop long before.
    bool timedOut = false;
    wxTimer guard;
    guard.Bind(wxEVT_TIMER,
               [&](wxTimerEvent&)
               {
                   timedOut = true;
                   App().ExitMainLoop();
               });
    guard.StartOnce(20000);
    App().CallAfter([] { App().GetFrame()->Close(); });
    App().OnRun();
    guard.Stop();
    ASSERT_FALSE(timedOut) << "the main loop went on after the window closed";
    EXPECT_EQ(App().GetTopWindow(), nullptr);

    App().OnExit();
    EXPECT_EQ(App().GetConfig(), nullptr);
    EXPECT_EQ(wxConfigBase::Get(false), nullptr);
#ifdef _WIN32
    // The configuration of a Windows program lives in the user's part of the registry, where the
    // toolkit makes the program's key, empty, as it creates the configuration object.
    for (const wchar_t* name : {L"Software\\Harrik", L"Software\\Harrik\\Cendra OS Update"})
    {
        HKEY key = nullptr;
        if (::RegOpenKeyExW(HKEY_CURRENT_USER, name, 0, KEY_READ, &key) != ERROR_SUCCESS)
            continue;
        DWORD keys = 0;
        DWORD values = 0;
        EXPECT_EQ(ERROR_SUCCESS,
                  ::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &keys, nullptr, nullptr,
                                     &values, nullptr, nullptr, nullptr, nullptr));
        ::RegCloseKey(key);
        EXPECT_EQ(std::wstring(name).ends_with(L"Harrik") ? 1u : 0u, keys) << wxString(name);
        EXPECT_EQ(0u, values) << wxString(name);
    }
#else
    for (const auto& entry : std::filesystem::recursive_directory_iterator(g_home))
    {
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(name.find("Cendra"), std::string::npos) << entry.path();
        EXPECT_EQ(name.find("Harrik"), std::string::npos) << entry.path();
    }
#endif
}

} // namespace

int main(int argc, char** argv)
{
#ifdef _WIN32
    return GuiTest::Run(argc, argv, new CImageTransferApp, {"--help", "--frobnicate", "image.bin"});
#else
    // A home of its own, to see that the run writes no settings there.
    char pattern[] = "/tmp/cendra-app-test-XXXXXX";
    g_home = mkdtemp(pattern);
    setenv("HOME", g_home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (g_home / ".config").c_str(), 1);

    const int result =
        GuiTest::Run(argc, argv, new CImageTransferApp, {"--help", "--frobnicate", "image.bin"});
    std::filesystem::remove_all(g_home);
    return result;
#endif
}
