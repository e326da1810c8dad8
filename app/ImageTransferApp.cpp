#include "app/ImageTransferApp.h"

#include "app/AppTrace.h"
#include "app/BuildNumber.h"
#include "app/ImageTransferFrame.h"
#include "app/TraceLog.h"
#include "engine/ProductName.h"

#include <wx/event.h>
#include <wx/log.h>
#ifdef __WXMSW__
#include <wx/msw/wrapwin.h>
#endif

namespace
{

constexpr int kVersion = 111;
constexpr int kFlags = 0;

wxString ApplicationName()
{
    return wxString::Format("%s OS Update", kProductName);
}

} // namespace

wxIMPLEMENT_CLASS(CImageTransferApp, Kelm::CApplication);

wxBEGIN_EVENT_TABLE(CImageTransferApp, Kelm::CApplication)
wxEND_EVENT_TABLE()

CImageTransferApp::CImageTransferApp()
    : Kelm::CApplication(ApplicationName(), kVersion, kBuildNumber, kFlags)
{
    // No window of the program handles idle or user-interface update events, yet the toolkit
    // would send both to every window each time the event loop runs dry: twice per data block of
    // an update, most of the program's work per block.
    wxIdleEvent::SetMode(wxIDLE_PROCESS_SPECIFIED);
    wxUpdateUIEvent::SetMode(wxUPDATE_UI_PROCESS_SPECIFIED);
}

bool CImageTransferApp::OnInit()
{
    Kelm::CApplication::OnInit();
    // Traces switched on with WXTRACE go to standard error, in release builds too and on Windows;
    // their events lie milliseconds apart.
    wxLog::SetComponentLevel(wxLOG_COMPONENT, wxLOG_Trace);
    wxLog::SetTimestamp("%H:%M:%S.%l");
    Kelm::CTraceLog::Install();
    m_frame = new CImageTransferFrame(ApplicationName(), wxDefaultPosition, wxDefaultSize);
    m_frame->SetUpdateDoneSink(this);
    SetTopWindow(m_frame);
    m_frame->Show();
    // Windows brings a window to the front only through the system's own call; Raise only orders
    // it among the program's windows there.
#ifdef __WXMSW__
    ::SetForegroundWindow(m_frame->GetHWND());
#else
    m_frame->Raise();
#endif
    return true;
}

int CImageTransferApp::OnExit()
{
    return Kelm::CApplication::OnExit();
}

void CImageTransferApp::OnUpdateDone()
{
    m_frame->OnUpdateDone();
}
