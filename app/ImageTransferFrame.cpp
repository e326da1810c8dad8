#include "app/ImageTransferFrame.h"

#include "app/Accessibility.h"
#include "app/AppTrace.h"
#include "app/BuildNumber.h"
#include "app/DriverCheck.h"
#include "app/IconGroup.h"
#include "app/LabelWrap.h"
#include "app/StatusTexts.h"
#include "app/gui/GuiFiles.h"
#include "engine/ProductName.h"
#include "engine/UpdateEngine.h"
#include "platform/KeepAwake.h"
#include "platform/Resources.h"
#include "usb/Factory.h"
#include "usb/PortUSB.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/filesys.h>
#include <wx/fs_mem.h>
#include <wx/gauge.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/xrc/xmlres.h>

namespace
{

constexpr int kOSImageResource = 101;
// The instrument's product code and its main processor, the only device the port accepts.
constexpr std::int32_t kProductType = 46;
constexpr std::int32_t kMainProcessorRole = 0;

bool g_systemSleepAllowed = true;

// The layout's control of that XRC id and class, null when the layout has none.
template <typename T>
T* FindControl(wxWindow* panel, const char* id)
{
    return dynamic_cast<T*>(panel->FindWindow(XRCID(id)));
}

} // namespace

// The class that the layout names for its root panel; the layout loader creates it by that name.
class myXRCPanel : public wxPanel
{
    wxDECLARE_DYNAMIC_CLASS(myXRCPanel);
    wxDECLARE_EVENT_TABLE();
};

wxIMPLEMENT_DYNAMIC_CLASS(myXRCPanel, wxPanel);

wxBEGIN_EVENT_TABLE(myXRCPanel, wxPanel)
wxEND_EVENT_TABLE()

wxBEGIN_EVENT_TABLE(CImageTransferFrame, wxDialog)
    EVT_BUTTON(XRCID("ID_UPDATE_BUTTON"), CImageTransferFrame::OnUpdateButton)
    EVT_CLOSE(CImageTransferFrame::OnCloseWindow)
    EVT_TIMER(CImageTransferFrame::kDriverCheckTimerId, CImageTransferFrame::OnDriverCheckTimer)
    KELM_EVT_FACTORY_STATUS(CImageTransferFrame::OnFactoryStatus)
    KELM_EVT_PORT_ACCESS_DENIED(CImageTransferFrame::OnPortAccessDenied)
    EVT_THREAD(CImageTransferFrame::kInstallerEndedId, CImageTransferFrame::OnInstallerEnded)
wxEND_EVENT_TABLE()

wxIMPLEMENT_CLASS(CImageTransferFrame, wxDialog);

CImageTransferFrame::CImageTransferFrame(const wxString& title, const wxPoint& pos,
                                         const wxSize& size)
    : wxDialog(nullptr, wxID_ANY, title, pos, size, wxDEFAULT_DIALOG_STYLE, "dialog"),
      m_driverCheckTimer(this, kDriverCheckTimerId)
{
#ifdef __WXGTK__
    // The theme draws the window's background, as it does after an erase event that no one
    // handles; the erase event's drawing context alone, made at every redraw of the gauge, costs
    // more than the rest of the redraw.
    SetBackgroundStyle(wxBG_STYLE_SYSTEM);
#endif
    CreateControls();
    CreateUSBPort();
    LoadOSImage();
    m_driverCheckTimer.StartOnce(kDriverCheckDelayMs);
}

CImageTransferFrame::~CImageTransferFrame()
{
    // An installer that still runs tells no one when it ends.
    m_installerRun.reset();
    // The engine leaves the port, which leaves the factory: each goes while what it uses is
    // still there.
    m_engine.reset();
    m_port.reset();
    m_factory.reset();
}

void CImageTransferFrame::CreateControls()
{
    {
        // The toolkit installs its in-memory file system only on request, and only once.
        wxMemoryFSHandler::AddFile("XRC_resource/dummy_file", wxString("dummy one"));
        wxFileSystem fileSystem;
        const std::unique_ptr<wxFSFile> probe(
            fileSystem.OpenFile("memory:XRC_resource/dummy_file"));
        wxMemoryFSHandler::RemoveFile("XRC_resource/dummy_file");
        if (!probe)
            wxFileSystem::AddHandler(new wxMemoryFSHandler);
    }
    for (const XrcFile& file : GuiXrcFiles())
        wxMemoryFSHandler::AddFileWithMimeType(file.name, file.data, file.size, file.mimeType);
    wxXmlResource::Get()->Load(wxString("memory:") + kGuiLayoutName);

    wxPanel* panel = wxXmlResource::Get()->LoadPanel(this, "ID_PANEL");
    m_osText = FindControl<wxStaticText>(panel, "ID_OS_STATIC_TEXT");
    m_statusText = FindControl<wxStaticText>(panel, "ID_STATIC_TEXT");
    m_updateButton = FindControl<wxButton>(panel, "ID_UPDATE_BUTTON");
    m_updateButton->Disable();
    m_progressBar = FindControl<wxGauge>(panel, "ID_PROGRESS_BAR");
    // The gauge and the logo show no text of their own; the status line tells what the gauge's
    // progress is of.
    Accessibility::SetDialogRole(this);
    if (m_statusText)
        Accessibility::SetLabelledBy(m_progressBar, m_statusText);
    if (auto* logo = FindControl<wxStaticBitmap>(panel, "ID_LOGO"))
        Accessibility::SetName(logo, kProductName);

    m_buildText = FindControl<wxStaticText>(panel, "ID_APP_BUILD_STATIC_TEXT");
    if (!m_buildText)
    {
        m_buildText =
            new wxStaticText(this, wxID_ANY, "b666", wxPoint(4, 4), wxDefaultSize, 0, "staticText");
        m_buildText->SetBackgroundColour(panel->GetBackgroundColour());
        m_buildText->SetForegroundColour(FallbackBuildTextColour(panel->GetBackgroundColour()));
    }
    m_buildText->SetLabel(wxString::Format("b%d", kBuildNumber));

    if (m_statusText)
    {
        // The status line keeps the layout's width and wraps; it is as tall as the tallest of its
        // texts needs in this font, so that each shows whole and the window keeps its size
        // whatever the line says.
        const int wrapWidth = WrapInside(*m_statusText);
        m_statusText->SetMinSize(wxSize(m_statusText->GetSize().x,
                                        StatusTexts::TallestHeight(*m_statusText, wrapWidth)));
    }

    auto* sizer = new wxBoxSizer(wxHORIZONTAL);
    sizer->Add(panel, 1, wxEXPAND | wxALL, 0);
    SetSizerAndFit(sizer);

    // The size that the system gives window icons, as the icon's default size is on Windows.
    const int iconSize = wxSystemSettings::GetMetric(wxSYS_ICON_X, this);
    if (const auto group = Platform::FindResource("ICON", "APPICON"))
    {
        const wxIcon icon =
            CIconGroup(group->data, group->size).GetIcon(iconSize > 0 ? iconSize : 32);
        if (icon.IsOk())
            SetIcon(icon);
    }
}

void CImageTransferFrame::CreateUSBPort()
{
    m_factory = std::make_unique<Kelm::USB::CFactory>(this, wxID_ANY);
    Kelm::USB::CDeviceFilter filter;
    filter.productTypes = {kProductType};
    filter.role = kMainProcessorRole;
    // The port puts itself in front of this window in the factory's chain and passes on what it
    // does not consume.
    m_port = std::make_unique<Kelm::Port::CPortUSB>(m_factory.get(), filter, this, false);
}

void CImageTransferFrame::LoadOSImage()
{
    // An engine still here leaves the port first: leaving frees the protocol's number on the
    // port, which would otherwise cut off the new engine that has just taken it.
    m_engine.reset();
    m_engine = std::make_unique<CUpdateEngine>(this, m_port.get());
    m_engine->SetDoneSink(m_doneSink);
    const auto image = Platform::FindResource("BIN", kOSImageResource);
    if (!image)
    {
        SetStatusText(StatusTexts::OSResourceMissing());
    }
    else
    {
        m_imageData = image->data;
        m_imageSize = static_cast<std::uint32_t>(image->size);
        if (m_engine->ValidateResource(m_imageData, m_imageSize))
        {
            SetStatusText(StatusTexts::Connect());
            return;
        }
    }
    SetStatusText(StatusTexts::NoOSResource());
}

void CImageTransferFrame::SetUpdateDoneSink(IUpdateDoneSink* sink)
{
    m_doneSink = sink;
    if (m_engine)
        m_engine->SetDoneSink(sink);
}

void CImageTransferFrame::SetProgress(int percent)
{
    // The toolkit redraws the gauge and tells screen readers of its value at every call: thousands
    // in an update that moves it a hundred times would bury what they have to say.
    if (percent == m_progressBar->GetValue())
        return;
    TARN_TRACE(kTraceApp, "gauge %d", percent);
    m_progressBar->SetValue(percent);
}

void CImageTransferFrame::ShowMessage(const wxString& text)
{
    SetStatusText(text);
}

void CImageTransferFrame::SetStatusText(const wxString& text)
{
    TARN_TRACE(kTraceApp, "status line: %s", text);
    if (!m_statusText || m_statusText->GetLabel() == text)
        return;
    m_statusText->SetLabel(text);
    // The gauge is named after the step that it measures. The window and its button, which has
    // the keyboard focus whenever it can be used, are described by the status line: a screen
    // reader speaks each new text as it comes, and reads the window's when it becomes active.
    Accessibility::SetName(m_progressBar, text);
    Accessibility::SetDescription(this, text);
    Accessibility::SetDescription(m_updateButton, text);
}

void CImageTransferFrame::SetOSVersionText(const wxString& text)
{
    TARN_TRACE(kTraceApp, "OS version text: %s", text);
    if (m_osText)
        m_osText->SetLabel(text);
}

void CImageTransferFrame::EnableUpdate(bool enable)
{
    // Once an update has completed, pressing the button ends the program ("Done"); when the
    // engine takes the button back, a further press sends the image again.
    if (m_updateDone && !enable)
    {
        m_updateDone = false;
        m_updateButton->SetLabel(_("Send"));
    }
    TARN_TRACE(kTraceApp, "button %s %s", m_updateButton->GetLabel(),
               enable ? "enabled" : "disabled");
    if (enable)
        EnableButton();
    else
        m_updateButton->Disable();
}

void CImageTransferFrame::EnableButton()
{
    if (m_updateButton->IsEnabled())
        return;
    m_updateButton->Enable();
    // The window's one control takes the keyboard focus as soon as it can be used: Return or Space
    // then presses it, without a search for it first.
    m_updateButton->SetFocus();
}

void CImageTransferFrame::SetInstrumentInfo(const wxString&)
{
    // The layout has no place for the instrument's details.
}

void CImageTransferFrame::OnUpdateDone()
{
    TARN_TRACE(kTraceApp, "update done");
    AllowSystemSleep(true);
    m_updateButton->SetLabel(_("Done"));
    m_updateDone = true;
    EnableButton();
}

void CImageTransferFrame::OnUpdateButton(wxCommandEvent&)
{
    TARN_TRACE(kTraceApp, "button %s pressed", m_updateButton->GetLabel());
    if (m_updateDone)
    {
        // This is the top window: the program ends with it.
        DestroyNow();
        return;
    }
    m_updateButton->Disable();
    AllowSystemSleep(false);
    // The engine reports its own refusals and from here on drives the window.
    m_engine->StartUpdate(m_imageData, m_imageSize);
}

void CImageTransferFrame::OnCloseWindow(wxCloseEvent& event)
{
    // A dialog left to itself only hides on a close request; the program ends with this window.
    // While the driver installer runs there is no engine and nothing to lose.
    const bool busy = m_engine && m_engine->IsBusy();
    TARN_TRACE(kTraceApp, "close request%s", busy ? " during an update" : "");
    if (!busy)
    {
        DestroyNow();
        return;
    }
    int answer;
    {
        // No is the default: a Return meant for something else must not end a flash write.
        wxMessageDialog question(this, _("Update is in progress. Are you sure you want to quit?"),
                                 "Tolvan Update Tool", wxYES_NO | wxNO_DEFAULT);
        // The update goes on while the question is open and may even end before the answer,
        // which is acted on as given.
        answer = question.ShowModal();
    }
    TARN_TRACE(kTraceApp, "close question answered %d", answer);
    if (answer == wxID_YES)
    {
        DestroyNow();
    }
    else if (answer == wxID_NO)
    {
        if (event.CanVeto())
            event.Veto();
        else
            DestroyNow();
    }
}

void CImageTransferFrame::DestroyNow()
{
    // Destroy only queues the window for deletion when the loop next goes idle, and only input
    // events wake the loop for that: a press that comes through the accessibility bus would
    // otherwise leave the window, and the program, in place until the next input.
    Destroy();
    wxWakeUpIdle();
}

void CImageTransferFrame::OnFactoryStatus(Kelm::USB::CEvent& event)
{
    ShowMessage(event.GetText());
}

void CImageTransferFrame::OnPortAccessDenied(Kelm::Port::CPortUSBEventEx&)
{
    // OK is asked for rather than left to the system's default, so that the box can always be
    // dismissed.
    wxMessageDialog warning(
        this,
        wxString::Format(
            _("Unable to contact the %s connected to the USB-port. The instrument appears to be in "
              "use by another application.\n\nPlease make sure that you have no other Tolvan "
              "applications running, then re-connect instrument or restart this application."),
            kProductName),
        wxString::Format(_("Unable To Contact %s"), kProductName), wxOK | wxICON_EXCLAMATION);
    warning.ShowModal();
}

wxColour FallbackBuildTextColour(const wxColour& panelColour)
{
    const auto darken = [](unsigned char channel, int by)
    { return static_cast<unsigned char>(channel - by); };
    return wxColour(darken(panelColour.Red(), 80), darken(panelColour.Green(), 16),
                    darken(panelColour.Blue(), 16), wxALPHA_OPAQUE);
}

void AllowSystemSleep(bool allow)
{
    TARN_TRACE(kTraceApp, "keep-awake %s", allow ? "released" : "requested");
    g_systemSleepAllowed = allow;
    Platform::SetKeepAwake(!allow);
}

bool IsSystemSleepAllowed()
{
    return g_systemSleepAllowed;
}
