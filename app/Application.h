#pragma once

#include <wx/app.h>

class wxConfigBase;

namespace Kelm
{

// The application base of the maker's programs: the toolkit's vendor and application names, its
// per-user configuration object, and the image and layout handlers that windows built from layout
// resources need. Runs on the GUI thread.
class CApplication : public wxApp
{
public:
    CApplication(const wxString& name, int version, int build, int flags);

    // Deliberately leaves out the toolkit's own start-up step: it would parse the command line,
    // and the maker's programs take no options at all. Always true.
    bool OnInit() override;

    // Releases the configuration object, then runs the toolkit's exit step.
    int OnExit() override;

    const wxString& GetName() const { return m_name; }
    int GetVersion() const { return m_version; }
    int GetBuild() const { return m_build; }
    int GetFlags() const { return m_flags; }
    // Null before OnInit and after OnExit.
    wxConfigBase* GetConfig() const { return m_config; }

private:
    wxString m_name;
    int m_version;
    int m_build;
    int m_flags;
    wxConfigBase* m_config = nullptr; // the toolkit's global object, not owned

    wxDECLARE_ABSTRACT_CLASS(CApplication);
    wxDECLARE_EVENT_TABLE();
};

} // namespace Kelm
