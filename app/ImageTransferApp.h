#pragma once

#include "app/Application.h"
#include "engine/IUpdateDoneSink.h"

class CImageTransferFrame;

// The updater's application object: builds, shows and raises the main window. Runs on the GUI
// thread.
class CImageTransferApp : public Kelm::CApplication, public IUpdateDoneSink
{
public:
    CImageTransferApp();

    bool OnInit() override;
    int OnExit() override;

    // Called by the update engine after it has reported a completed update; switches the main
    // window to its done state.
    void OnUpdateDone() override;

    CImageTransferFrame* GetFrame() const { return m_frame; }

private:
    // The toolkit destroys its top-level windows; this is only a way to reach the window.
    CImageTransferFrame* m_frame = nullptr;

    wxDECLARE_CLASS(CImageTransferApp);
    wxDECLARE_EVENT_TABLE();
};
