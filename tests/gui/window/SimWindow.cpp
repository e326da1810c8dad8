/*
 * Gives the window tests a simulated instrument, whose device directory is a private folder, and
 * helpers that press the update button and check status texts and message boxes. The directory has
 * to be set before an instrument is made, and the application's frame before a box is expected,
 * because the box's parent is compared with it. Lines that the simulator prints are gathered under
 * a mutex, so tests can read them while it runs.
 */
#include "SimWindow.h"

#include "tests/support/EventLoop.h"
#include "tests/support/TestFolder.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/evtloop.h>

namespace WindowTest
{

namespace
{

std::filesystem::path g_deviceDirectory;

// Runs at exit, where an exception would end the program abnormally, so errors go into a code that
// is dropped.
void RemoveDeviceDirectory()
{
    std::error_code ignored;
    std::filesystem::remove_all(g_deviceDirectory, ignored);
}

wxButton* UpdateButton(wxWindow* frame)
{
    return GuiTest::Find<wxButton>(frame, "ID_UPDATE_BUTTON");
}

} // namespace

void UsePrivateDeviceDirectory()
{
    // Short: the device directory's path is limited to 60 bytes.
    const std::string folder = TestSupport::MakeTestFolder("cendra-gui");
    if (folder.empty())
    {
        std::perror("no device directory");
        std::exit(2);
    }
    g_deviceDirectory = folder;
    TestSupport::SetDeviceDirectory(folder);
    // Registered after the path's global object was constructed, so the handler runs before that
    // object is destroyed.
    std::atexit(RemoveDeviceDirectory);
}

bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    return TestSupport::RunUntil(done, limit, true);
}

void RunFor(std::chrono::milliseconds duration)
{
    // The condition never holds, so events are handled until the time is up.
    RunUntil([] { return false; }, duration);
}

Sim::Options CInstrument::Healthy()
{
    Sim::Options options;
    options.restartDelay = std::chrono::milliseconds(0);
    options.maxFrameSize = 16384;
    return options;
}

CInstrument::CInstrument(const Sim::Options& options)
{
    // The callback keeps this object's address, so the object must stay where it is. Each line is
    // copied, since the view need not outlast the call.
    m_sim = std::make_unique<Sim::CSimInstrument>(options,
                                                  [this](std::string_view line)
                                                  {
                                                      std::lock_guard lock(m_mutex);
                                                      m_lines.emplace_back(line);
                                                  });
    PlugIn();
}

CInstrument::~CInstrument()
{
    // Ends the simulator while the mutex and the lines that its callback uses still exist.
    m_sim.reset();
}

void CInstrument::PlugIn()
{
    // Read before the start, so that a boot that finishes quickly still counts: with 1 boot so
    // far, the wait is for the 2nd.
    const unsigned boots = m_sim->Boots();
    EXPECT_EQ(m_sim->Start(), 0);
    EXPECT_TRUE(m_sim->WaitForBoot(boots + 1, kPatience));
}

void CInstrument::Unplug()
{
    m_sim->Stop();
}

std::vector<std::string> CInstrument::Lines() const
{
    std::lock_guard lock(m_mutex);
    return m_lines;
}

bool CInstrument::Printed(const std::string& line) const
{
    std::lock_guard lock(m_mutex);
    return std::find(m_lines.begin(), m_lines.end(), line) != m_lines.end();
}

CTestApp::CTestApp() : Kelm::CApplication("Cendra OS Update", 111, 212, 0) {}

void CTestApp::OnUpdateDone()
{
    if (frame)
        frame->OnUpdateDone();
}

CTestApp& App()
{
    return *static_cast<CTestApp*>(wxTheApp);
}

std::vector<std::string> StatusLine(const GuiTest::CRecordingFrame& frame)
{
    const std::string prefix = "SetStatusText: ";
    std::vector<std::string> texts;
    for (const std::string& call : frame.calls)
    {
        if (call.starts_with(prefix))
        {
            const std::string text = call.substr(prefix.size());
            // Repeats are folded even when other calls lie between them: A, A, B, A gives A, B, A.
            if (texts.empty() || texts.back() != text)
                texts.push_back(text);
        }
    }
    return texts;
}

void PressUpdate(wxWindow* frame)
{
    wxButton* button = UpdateButton(frame);
    ASSERT_NE(button, nullptr);
    // An event sent directly would reach the handler of a disabled button too.
    ASSERT_TRUE(button->IsEnabled()) << "the button \"" << button->GetLabel() << "\" is disabled";
    wxCommandEvent click(wxEVT_BUTTON, button->GetId());
    click.SetEventObject(button);
    // Handled before this returns, so callers can check the effects at once.
    button->HandleWindowEvent(click);
}

wxString ButtonLabel(wxWindow* frame)
{
    return UpdateButton(frame)->GetLabel();
}

bool ButtonEnabled(wxWindow* frame)
{
    return UpdateButton(frame)->IsEnabled();
}

bool IsClosing(wxWindow* frame)
{
    // A top-level window's Destroy only queues it for deletion at the next idle time.
    const auto& windows = wxTopLevelWindows;
    // The list is searched first: a frame that is already deleted is no longer in it, and its
    // pointer is then not followed.
    return std::find(windows.begin(), windows.end(), frame) == windows.end() ||
           wxPendingDelete.Member(frame) || frame->IsBeingDeleted();
}

namespace
{

// The answer of the button that a box's style makes its default, which Return presses.
int DefaultAnswer(long style)
{
    if (style & wxCANCEL_DEFAULT)
        return wxID_CANCEL;
    // Yes is the default unless the style says otherwise: wxYES_NO | wxCANCEL alone gives
    // wxID_YES.
    if (style & wxYES_NO)
        return style & wxNO_DEFAULT ? wxID_NO : wxID_YES;
    return wxID_OK;
}

} // namespace

CExpectMessageBox::CExpectMessageBox(const wxString& message, const wxString& caption, long buttons,
                                     long icon, int defaultAnswer, int answer, int* shown)
    : m_message(message), m_caption(caption), m_buttons(buttons), m_icon(icon),
      m_defaultAnswer(defaultAnswer), m_answer(answer), m_shown(shown)
{
}

CExpectMessageBox CExpectMessageBox::WhileOpen(std::function<void()> work) const
{
    // The copy shares the counter that m_shown points to; the original keeps its own work.
    CExpectMessageBox copy(*this);
    copy.m_whileOpen = std::move(work);
    return copy;
}

int CExpectMessageBox::OnInvoked(wxMessageDialog* box) const
{
    EXPECT_EQ(box->GetParent(), App().frame);
    EXPECT_EQ(box->GetMessage(), m_message);
    EXPECT_EQ(box->GetCaption(), m_caption);
    const long buttons = wxOK | wxYES_NO | wxCANCEL | wxHELP;
    EXPECT_EQ(box->GetMessageDialogStyle() & buttons, m_buttons);
    EXPECT_EQ(box->GetEffectiveIcon(), m_icon);
    EXPECT_EQ(DefaultAnswer(box->GetMessageDialogStyle()), m_defaultAnswer);
    if (m_shown)
        ++*m_shown;
    // Runs after the count and before the answer, as if the user had not yet chosen.
    if (m_whileOpen)
        m_whileOpen();
    return m_answer;
}

} // namespace WindowTest
