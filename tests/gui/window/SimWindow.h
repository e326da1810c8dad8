#pragma once

// The real main window against the simulated instrument, which runs in this process and serves
// its device node in a private device directory, as the window tests share them.

#include "app/Application.h"
#include "engine/IUpdateDoneSink.h"
#include "tests/gui/app/GuiTest.h"
#include "tools/sim/SimInstrument.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <wx/msgdlg.h>
#include <wx/testing.h>

namespace WindowTest
{

// Long enough for a loaded machine under the sanitizers; only reached when something is broken.
inline constexpr auto kPatience = std::chrono::seconds(60);

// Points HARRIK_USB_DIR at a new folder of its own, removed at exit. Call from main before the
// toolkit starts, so that no thread reads the environment while it changes.
void UsePrivateDeviceDirectory();

// Runs the GUI thread's event loop (timers, queued events, idle handling and so deferred
// deletions) until done() holds or the limit passes; answers done().
bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience);
void RunFor(std::chrono::milliseconds duration);

// The simulated Cendra, plugged in from construction until Unplug or destruction; it keeps its
// flash in memory, so each one starts with the seeded OS v0.97, build 5.
class CInstrument
{
public:
    // A healthy instrument that restarts at once and takes 16 KiB frames, so that whole updates
    // stay short.
    static Sim::Options Healthy();

    explicit CInstrument(const Sim::Options& options = Healthy());
    ~CInstrument();

    void PlugIn();
    void Unplug();
    Sim::CSimInstrument& Device() { return *m_sim; }
    // Every line it printed so far: protocol requests and what its display shows.
    std::vector<std::string> Lines() const;
    bool Printed(const std::string& line) const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::unique_ptr<Sim::CSimInstrument> m_sim;
};

// The application object of the window tests: hears completed updates from the engine, as the
// program's application does, and hands them to the window under test.
class CTestApp : public Kelm::CApplication, public IUpdateDoneSink
{
public:
    CTestApp();
    void OnUpdateDone() override;

    CImageTransferFrame* frame = nullptr;
};

CTestApp& App();

// A window that records its status line, made the application's window and shown.
template <typename Frame = GuiTest::CRecordingFrame>
Frame* OpenWindow()
{
    auto* frame = new Frame;
    App().frame = frame;
    frame->SetUpdateDoneSink(&App());
    frame->Show();
    return frame;
}
// The texts that the status line showed one after another, repeats of the same text folded.
std::vector<std::string> StatusLine(const GuiTest::CRecordingFrame& frame);

// Presses the Update button as a user does; fails the test when it cannot be pressed.
void PressUpdate(wxWindow* frame);
wxString ButtonLabel(wxWindow* frame);
bool ButtonEnabled(wxWindow* frame);
// The frame is gone, or going at the next idle time. Safe to ask about a deleted frame.
bool IsClosing(wxWindow* frame);

// Runs code and fails the test if it shows any modal box.
template <typename Code>
void WithoutBoxes(Code&& code)
{
    wxTestingModalHook hook(__FILE__, __LINE__);
    code();
}

// Expects a message box over the application's window with exactly this text, caption, buttons,
// icon and default button (given as its answer, which Return gives), and answers it; counts the
// boxes it answered in *shown when given.
class CExpectMessageBox : public wxExpectModalBase<wxMessageDialog, CExpectMessageBox>
{
public:
    CExpectMessageBox(const wxString& message, const wxString& caption, long buttons, long icon,
                      int defaultAnswer, int answer, int* shown = nullptr);

    // The same expectation with work done while the box is open, before the answer: events go on
    // as they do while a user reads the box.
    CExpectMessageBox WhileOpen(std::function<void()> work) const;

protected:
    int OnInvoked(wxMessageDialog* box) const override;

private:
    wxString m_message;
    wxString m_caption;
    long m_buttons;
    long m_icon;
    int m_defaultAnswer;
    int m_answer;
    int* m_shown;
    std::function<void()> m_whileOpen;
};

} // namespace WindowTest
