#pragma once

#include <memory>
#include <wx/string.h>

class wxEvtHandler;

// One start of the driver installer that the program carries. The installer runs with more rights
// than the user's, so it is written only where no one else can change it before it starts, and
// exactly the file written is started. Built, used and destroyed on the GUI thread.
class CDriverInstallerRun
{
public:
    // The window that hears of the installer's end through a thread event with that id.
    CDriverInstallerRun(wxEvtHandler* window, int endedId);
    // The window hears nothing more; an installer that still runs goes on by itself.
    ~CDriverInstallerRun();

    CDriverInstallerRun(const CDriverInstallerRun&) = delete;
    CDriverInstallerRun& operator=(const CDriverInstallerRun&) = delete;

    // Writes the installer to the user's private temp folder and starts a thread that starts it
    // with elevation, waits without a time limit until it ends and then tells the window, with the
    // system error of the start in the event's int and the installer's exit code in its extra
    // long. Answers whether that thread runs.
    bool Start(const wxString& version);

private:
    // What the window's side shares with the thread that waits for the installer.
    struct Watch;
    std::shared_ptr<Watch> m_watch;
    int m_endedId;
};
