#pragma once

#include "engine/IProgress.h"

#include <cstdint>
#include <memory>
#include <wx/dialog.h>

class CUpdateEngine;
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

    // Construction steps, run again when the USB side is rebuilt after a driver installation.
    void CreateControls();
    // The device factory, with this window at the end of its event chain, and the port to the
    // instrument's main processor; the port is handed to the engine that LoadOSImage makes.
    void CreateUSBPort();
    void LoadOSImage();

private:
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
    std::uint32_t m_imageSize = 0;
    // Points into the program's resources, which stay for the whole run; not owned.
    const std::uint8_t* m_imageData = nullptr;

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
