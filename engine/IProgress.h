#pragma once

#include <wx/string.h>

// The sink for texts and progress that the update engine and the image transfer driver report to.
// The main window implements it; tests implement it with a recorder. Called on the GUI thread only.
class IProgress
{
public:
    virtual void SetProgress(int percent) = 0; // 0 to 100
    virtual void ShowMessage(const wxString& text) = 0;
    virtual void SetStatusText(const wxString& text) = 0;
    virtual void SetOSVersionText(const wxString& text) = 0;
    virtual void EnableUpdate(bool enable) = 0;
    virtual void SetInstrumentInfo(const wxString& text) = 0;
    virtual ~IProgress() = default;
};
