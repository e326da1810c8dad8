#pragma once

#include "engine/IProgress.h"

#include <cstdint>
#include <memory>
#include <wx/dialog.h>
#include <wx/timer.h>

class CDriverInstallerRun;
class CUpdateEngine;
class IUpdateDoneSink;
class wxButton;
class wxGauge;
class wxStaticText;

namespace Kelm::USB
{
class CEvent;
class CFactory;
} // namespace Kelm::USB

namespace Kelm::Port
{
class CPortUSB;
class CPortUSBEventEx;
} // namespace Kelm::Port

// The program's only window: the product logo, the embedded OS image's version, a progress gauge,
// the status line, the Update button and the build number. It is the update engine's progress
// sink and owns the engine, the USB port and the device factory, which it deletes in that order.
// Everything here runs on the GUI thread.
class CImageTransferFrame : public wxDialog, public IProgress
{
public:
    CImageTransferFrame(const wxString& title, const wxPoint& pos, const wxSize& size);
    ~CImageTransferFrame() override;

    void SetProgress(int percent) override;
    void ShowMessage(const wxString& text) override;
    void SetStatusText(const wxString& text) override;
    void SetOSVersionText(const wxString& text) override;
    void EnableUpdate(bool enable) override;
    void SetInstrumentInfo(const wxString& text) override;

    // Called through the application object once the engine has confirmed a completed update.
    void OnUpdateDone();
    // Whom the engine tells of a completed update: the application object, which passes it on to
    // OnUpdateDone. Kept for the engines that a driver installation builds anew; not owned.
    void SetUpdateDoneSink(IUpdateDoneSink* sink);

    // Half a second after construction the window checks the installed USB driver's version and,
    // when it is older than the required one, offers to install the driver it carries.
    static constexpr int kDriverCheckTimerId = 0;
    static constexpr int kDriverCheckDelayMs = 500;
    // The one-shot timer of that check, started by the constructor.
    const wxTimer& GetDriverCheckTimer() const { return m_driverCheckTimer; }
    // The id of the event that tells the window that the driver installer has ended.
    static constexpr int kInstallerEndedId = 1;

    // Construction steps, run again when the USB side is rebuilt after a driver installation.
    void CreateControls();
    // The device factory, with this window at the end of its event chain, and the port to the
    // instrument's main processor; the port is handed to the engine that LoadOSImage makes.
    void CreateUSBPort();
    void LoadOSImage();

private:
    // The driver check and the installer's start, in DriverCheck.cpp.
    void OnDriverCheckTimer(wxTimerEvent& event);
    // Asks the user whether to install the driver when the recorded version is older than the
    // required one, and on Yes installs it with the USB side and the engine taken down and then
    // built anew. The window goes on drawing and answering while the installer runs, with the
    // Update button disabled; a close request meanwhile ends the program without a question. An
    // installer that could not be started, was refused or failed is told on the status line once
    // the USB side is back.
    void CheckUSBDriver();
    // Writes the driver installer that the program carries to the user's private temp folder and
    // starts a thread that starts it with elevation, waits without a time limit until it ends and
    // then tells the window (kInstallerEndedId). Answers whether that thread runs.
    bool InstallUSBDriver(const wxString& version);
    void OnInstallerEnded(wxThreadEvent& event);
    // The USB side and the engine, built anew after a driver installation.
    void RebuildUSBSide();

    // Enables the Update button and gives it the keyboard focus, unless it is enabled already.
    void EnableButton();
    void OnUpdateButton(wxCommandEvent& event);
    void OnCloseWindow(wxCloseEvent& event);
    void OnFactoryStatus(Kelm::USB::CEvent& event);
    void OnPortAccessDenied(Kelm::Port::CPortUSBEventEx& event);
    // Destroys the window as soon as the event loop is free.
    void DestroyNow();

    std::unique_ptr<Kelm::USB::CFactory> m_factory;
    std::unique_ptr<Kelm::Port::CPortUSB> m_port;
    wxStaticText* m_statusText = nullptr;
    wxStaticText* m_osText = nullptr;
    wxStaticText* m_buildText = nullptr;
    wxGauge* m_progressBar = nullptr;
    wxButton* m_updateButton = nullptr;
    bool m_updateDone = false;
    std::unique_ptr<CUpdateEngine> m_engine;
    IUpdateDoneSink* m_doneSink = nullptr;
    std::uint32_t m_imageSize = 0;
    // Points into the program's resources, which stay for the whole run; not owned.
    const std::uint8_t* m_imageData = nullptr;
    wxTimer m_driverCheckTimer;
    // The driver installer that runs; null while none does.
    std::unique_ptr<CDriverInstallerRun> m_installerRun;

    wxDECLARE_CLASS(CImageTransferFrame);
    wxDECLARE_EVENT_TABLE();
};

// The colour of the build text that the window makes itself when a layout lacks one: the panel's
// colour darkened by 80 in red and 16 in green and blue, each channel wrapping around below zero.
wxColour FallbackBuildTextColour(const wxColour& panelColour);

// Sets the process's keep-awake request: allow false keeps the system from going to sleep on its
// own until a later call with true. Called on the GUI thread.
void AllowSystemSleep(bool allow);

// The value last given to AllowSystemSleep; true before the first call.
bool IsSystemSleepAllowed();
