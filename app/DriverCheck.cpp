// The window's check of the installed USB driver and the start of the driver installer that the
// program carries.
#include "app/DriverCheck.h"

#include "app/AppTrace.h"
#include "app/DriverVersion.h"
#include "app/ImageTransferFrame.h"
#include "app/StatusTexts.h"
#include "engine/UpdateEngine.h"
#include "platform/ElevatedRun.h"
#include "platform/PrivateFile.h"
#include "platform/Resources.h"
#include "platform/TempFolder.h"
#include "usb/Factory.h"
#include "usb/PortUSB.h"

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <wx/button.h>
#include <wx/msgdlg.h>

namespace
{

constexpr int kDriverInstallerResource = 105;

} // namespace

struct CDriverInstallerRun::Watch
{
    std::mutex mutex;
    // Whom to tell when the installer has ended; null once the window has let the run go.
    wxEvtHandler* window = nullptr;
};

CDriverInstallerRun::CDriverInstallerRun(wxEvtHandler* window, int endedId)
    : m_watch(std::make_shared<Watch>()), m_endedId(endedId)
{
    m_watch->window = window;
}

CDriverInstallerRun::~CDriverInstallerRun()
{
    std::lock_guard lock(m_watch->mutex);
    m_watch->window = nullptr;
}

bool CDriverInstallerRun::Start(const wxString& version)
{
    const auto installer = Platform::FindResource("BIN", kDriverInstallerResource);
    if (!installer)
        return false;
    std::string folder;
    if (Platform::GetTempFolder(folder) != 0)
        return false;
    const wxString name = "Harrik USB Driver v" + version + " Setup.exe";
    std::string path;
    if (Platform::WritePrivateFile(folder, name.ToStdString(wxConvUTF8),
                                   {installer->data, installer->size}, path) != 0)
        return false;
    // The wait has no limit, so it runs on a thread of its own that only tells the window when it
    // is over, and how; the file stays in the folder.
    try
    {
        std::thread(
            [watch = m_watch, endedId = m_endedId, path, folder]
            {
                int exitCode = 0;
                const int error = Platform::RunElevatedAndWait(path, {}, folder, exitCode);
                std::lock_guard lock(watch->mutex);
                if (watch->window)
                {
                    auto* ended = new wxThreadEvent(wxEVT_THREAD, endedId);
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
    return true;
}

void CImageTransferFrame::OnDriverCheckTimer(wxTimerEvent&)
{
    CheckUSBDriver();
}

void CImageTransferFrame::CheckUSBDriver()
{
    const wxString installedText = ReadRecordedDriverVersion();
    const CDriverVersion installed(installedText);
    TARN_TRACE(kTraceApp, "driver check: recorded \"%s\", required \"%s\"", installedText,
               kRequiredDriverVersion);
    if (installed.IsAtLeast(CDriverVersion(kRequiredDriverVersion)))
        return;

    int answer;
    {
        wxMessageDialog question(
            this,
            _("It is recommended that you install the latest version of the "
              "Harrik USB Driver.\n\nDo you want to start the installation now?"),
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
    {
        RebuildUSBSide();
        SetStatusText(StatusTexts::DriverInstallerNotStarted());
    }
}

bool CImageTransferFrame::InstallUSBDriver(const wxString& version)
{
    auto run = std::make_unique<CDriverInstallerRun>(this, kInstallerEndedId);
    if (!run->Start(version))
        return false;
    m_installerRun = std::move(run);
    return true;
}

void CImageTransferFrame::OnInstallerEnded(wxThreadEvent& event)
{
    TARN_TRACE(kTraceApp, "driver installer ended: system error %d, exit code %ld", event.GetInt(),
               event.GetExtraLong());
    m_installerRun.reset();
    RebuildUSBSide();
    // Said after the texts of the rebuild, so that it stays until the next news from the
    // instrument. A refused elevation keeps the installer from starting (Windows) or ends it with
    // the elevation's own status (Linux): either way a second try can work.
    const int error = event.GetInt();
    if (error == ECANCELED || (error == 0 && event.GetExtraLong() != 0))
        SetStatusText(StatusTexts::DriverNotInstalled());
    else if (error != 0)
        SetStatusText(StatusTexts::DriverInstallerNotStarted());
}

void CImageTransferFrame::RebuildUSBSide()
{
    CreateUSBPort();
    LoadOSImage();
}
