#pragma once

#include "app/ImageTransferFrame.h"

#include <ostream>
#include <string>
#include <vector>
#include <wx/app.h>

class wxStaticText;

namespace GuiTest
{

// Runs the tests with the toolkit started around them and app as the toolkit's application object
// (owned by the toolkit from here on), whose OnInit has run. The toolkit is given the program's
// name followed by toolkitArgs. Asserts of the toolkit fail the running test; errors and warnings
// that it logs are kept.
int Run(int argc, char** argv, wxApp* app, const std::vector<std::string>& toolkitArgs = {});

// The errors and warnings that the toolkit logged since the last call, and forgets them.
std::vector<std::string> TakeLoggedProblems();

// Lets the toolkit handle what is queued: pending events, idle handling, deferred deletions.
void Settle();

// Destroys a main window and takes its layout out of the toolkit again (the in-memory files and
// the loaded document), so that the next window of the same test registers them afresh.
void DestroyFrame(CImageTransferFrame* frame);

// The control with the given XRC id below the window, null if there is none.
template <typename T>
T* Find(wxWindow* window, const char* xrcId);

// A main window that records what reaches its status line and its OS text.
class CRecordingFrame : public CImageTransferFrame
{
public:
    CRecordingFrame();
    void ShowMessage(const wxString& text) override;
    void SetStatusText(const wxString& text) override;
    void SetOSVersionText(const wxString& text) override;

    // One line per call: "ShowMessage: <text>", "SetStatusText: <text>", "SetOSVersionText: ...".
    std::vector<std::string> calls;
};

wxString StatusText(wxWindow* frame);
wxString OSText(wxWindow* frame);

} // namespace GuiTest

// Readable failure messages for the toolkit's types.
inline void PrintTo(const wxString& text, std::ostream* out)
{
    *out << '"' << text.utf8_string() << '"';
}
inline void PrintTo(const wxSize& size, std::ostream* out)
{
    *out << size.x << " x " << size.y;
}
inline void PrintTo(const wxPoint& point, std::ostream* out)
{
    *out << '(' << point.x << ", " << point.y << ')';
}
inline void PrintTo(const wxColour& colour, std::ostream* out)
{
    *out << colour.GetAsString(wxC2S_HTML_SYNTAX).utf8_string();
}

#include <wx/xrc/xmlres.h>

template <typename T>
T* GuiTest::Find(wxWindow* window, const char* xrcId)
{
    return dynamic_cast<T*>(window->FindWindow(XRCID(xrcId)));
}
