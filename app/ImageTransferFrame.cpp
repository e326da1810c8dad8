#include "app/ImageTransferFrame.h"

#include "app/AppTrace.h"
#include "app/BuildNumber.h"
#include "app/DriverVersion.h"
#include "app/IconGroup.h"
#include "app/gui/GuiFiles.h"
#include "engine/ProductName.h"
#include "engine/UpdateEngine.h"
#include "platform/ElevatedRun.h"
#include "platform/KeepAwake.h"
#include "platform/PrivateFile.h"
#include "platform/Registry.h"
#include "platform/Resources.h"
#include "platform/TempFolder.h"
#include "usb/Factory.h"
#include "usb/PortUSB.h"

#include <mutex>
#include <system_error>
#include <thread>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/filesys.h>
#include <wx/fs_mem.h>
#include <wx/gauge.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/xrc/xmlres.h>

namespace
{

constexpr int kOSImageResource = 101;
constexpr int kDriverInstallerResource = 105;
// Where the USB driver records its version, under the classes root.
constexpr char kDriverKey[] = "\\SOFTWARE\\Harrik\\Harrik USB Driver";
constexpr char kDriverVersionValue[] = "Version";
// The most of the recorded version that is read, in UTF-16 units as the driver writes it.
constexpr std::size_t kMaxDriverVersionLength = 512;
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

// clang-format off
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
// clang-format on

CImageTransferFrame::CImageTransferFrame(const wxString& title, const wxPoint& pos,
                                         const wxSize& size)
    : wxDialog(nullptr, wxID_ANY, title, pos, size, wxDEFAULT_DIALOG_STYLE, "dialog"),
      m_driverCheckTimer(this, kDriverCheckTimerId)
{
    CreateControls();
    CreateUSBPort();
    LoadOSImage();
    m_driverCheckTimer.StartOnce(kDriverCheckDelayMs);
}

// What the window shares with the thread that waits for the driver installer.
struct CImageTransferFrame::InstallerWatch
{
    std::mutex mutex;
    // Whom to tell when the installer has ended; null once the window has gone, and the installer
    // runs on by itself.
    wxEvtHandler* window = nullptr;
};

CImageTransferFrame::~CImageTransferFrame()
{
    if (m_installerWatch)
    {
        std::lock_guard lock(m_installerWatch->mutex);
        m_installerWatch->window = nullptr;
    }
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

    m_buildText = FindControl<wxStaticText>(panel, "ID_APP_BUILD_STATIC_TEXT");
    if (!m_buildText)
    {
        m_buildText =
            new wxStaticText(this, wxID_ANY, "b666", wxPoint(4, 4), wxDefaultSize, 0, "staticText");
        m_buildText->SetBackgroundColour(panel->GetBackgroundColour());
        m_buildText->SetForegroundColour(FallbackBuildTextColour(panel->GetBackgroundColour()));
    }
    m_buildText->SetLabel(wxString::Format("b%d", kBuildNumber));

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
    const auto image = Platform::FindResource("BIN", kOSImageResource);
    if (!image)
    {
        SetStatusText("ERROR: Unable to find OS resource.");
    }
    else
    {
        m_imageData = image->data;
        m_imageSize = static_cast<std::uint32_t>(image->size);
        if (m_engine->ValidateResource(m_imageData, m_imageSize))
        {
            SetStatusText(
                wxString::Format("Please connect your %s to the USB port.", kProductName));
            return;
        }
    }
    SetStatusText("ERROR: No OS resource! Please contact Tolvan Keyboards.");
}

void CImageTransferFrame::SetProgress(int percent)
{
    m_progressBar->SetValue(percent);
}

void CImageTransferFrame::ShowMessage(const wxString& text)
{
    SetStatusText(text);
}

void CImageTransferFrame::SetStatusText(const wxString& text)
{
    TARN_TRACE(kTraceApp, "status line: %s", text);
    if (m_statusText)
        m_statusText->SetLabel(text);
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
        m_updateButton->SetLabel("Send");
    }
    TARN_TRACE(kTraceApp, "button %s %s", m_updateButton->GetLabel(),
               enable ? "enabled" : "disabled");
    m_updateButton->Enable(enable);
}

void CImageTransferFrame::SetInstrumentInfo(const wxString&)
{
    // The layout has no place for the instrument's details.
}

void CImageTransferFrame::OnUpdateDone()
{
    TARN_TRACE(kTraceApp, "update done");
    AllowSystemSleep(true);
    m_updateButton->SetLabel("Done");
    m_updateDone = true;
    m_updateButton->Enable();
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
        wxMessageDialog question(this, "Update is in progress. Are you sure you want to quit?",
                                 "Tolvan Update Tool", wxYES_NO);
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

void CImageTransferFrame::OnDriverCheckTimer(wxTimerEvent&)
{
    CheckUSBDriver();
}

void CImageTransferFrame::CheckUSBDriver()
{
    // A key or value that is missing or cannot be read leaves the text empty, which reads as
    // version 0: older than any driver.
    std::string recorded;
    if (Platform::ReadRegistryText(Platform::RegistryRoot::ClassesRoot, kDriverKey,
                                   kDriverVersionValue, recorded) != 0)
        recorded.clear();
    wxString installedText = wxString::FromUTF8(recorded.substr(0, recorded.find('\0')));
    installedText.Truncate(kMaxDriverVersionLength);

    const CDriverVersion installed(installedText);
    TARN_TRACE(kTraceApp, "driver check: recorded \"%s\", required \"%s\"", installedText,
               kRequiredDriverVersion);
    if (installed.IsAtLeast(CDriverVersion(kRequiredDriverVersion)))
        return;

    int answer;
    {
        wxMessageDialog question(this,
                                 "It is recommended that you install the latest version of the "
                                 "Harrik USB Driver.\n\nDo you want to start the installation now?",
                                 GetTitle(), wxYES_NO | wxICON_INFORMATION);
        answer = question.ShowModal();
    }
    TARN_TRACE(kTraceApp, "driver question answered %d", answer);
    if (answer != wxID_YES)
        return;

    // The instrument is let go before its driver changes, and everything on the USB side is built
    // anew afterwards so that it opens the instrument through the new driver.
    if (m_port && m_port->IsOpen())
        m_port->Close();
    m_engine.reset();
    m_port.reset();
    m_factory.reset();
    // Until the installer has ended there is nothing to update with.
    m_updateButton->Disable();
    if (!InstallUSBDriver(kRequiredDriverVersion))
        RebuildUSBSide();
}

bool CImageTransferFrame::InstallUSBDriver(const wxString& version)
{
    const auto installer = Platform::FindResource("BIN", kDriverInstallerResource);
    if (!installer)
        return false;
    // The installer runs with more rights than the user's: it is written only where no one else
    // can change it before it starts, and exactly the file written is started.
    std::string folder;
    if (Platform::GetTempFolder(folder) != 0)
        return false;
    const wxString name = "Harrik USB Driver v" + version + " Setup.exe";
    std::string path;
    if (Platform::WritePrivateFile(folder, name.ToStdString(wxConvUTF8),
                                   {installer->data, installer->size}, path) != 0)
        return false;
    // The wait has no limit, so it runs on a thread of its own that only tells the window when it
    // is over. The installer's result, like a refused elevation, is not reported; the file stays
    // in the folder.
    auto watch = std::make_shared<InstallerWatch>();
    watch->window = this;
    try
    {
        std::thread(
            [watch, path, folder]
            {
                int exitCode = 0;
                const int error = Platform::RunElevatedAndWait(path, {}, folder, exitCode);
                std::lock_guard lock(watch->mutex);
                if (watch->window)
                {
                    auto* ended = new wxThreadEvent(wxEVT_THREAD, kInstallerEndedId);
                    ended->SetInt(error);
                    ended->SetExtraLong(exitCode);
                    watch->window->QueueEvent(ended);
                }
            })
            .detach();
    }
    catch (const std::system_error&)
    {
        return false;
    }
    m_installerWatch = std::move(watch);
    return true;
}

void CImageTransferFrame::OnInstallerEnded(wxThreadEvent& event)
{
    TARN_TRACE(kTraceApp, "driver installer ended: system error %d, exit code %ld", event.GetInt(),
               event.GetExtraLong());
    m_installerWatch.reset();
    RebuildUSBSide();
}

void CImageTransferFrame::RebuildUSBSide()
{
    CreateUSBPort();
    LoadOSImage();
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
            "Unable to contact the %s connected to the USB-port. The instrument appears to be in "
            "use by another application.\n\nPlease make sure that you have no other Tolvan "
            "applications running, then re-connect instrument or restart this application.",
            kProductName),
        wxString::Format("Unable To Contact %s", kProductName), wxOK | wxICON_EXCLAMATION);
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
