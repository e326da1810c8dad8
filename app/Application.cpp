#include "app/Application.h"

#include "app/Languages.h"

#include <wx/config.h>
#include <wx/image.h>
#include <wx/xrc/xmlres.h>

namespace Kelm
{

// Implemented inside the namespace so that the run-time class name is "CApplication".
wxIMPLEMENT_ABSTRACT_CLASS(CApplication, wxApp);

wxBEGIN_EVENT_TABLE(CApplication, wxApp)
wxEND_EVENT_TABLE()

CApplication::CApplication(const wxString& name, int version, int build, int flags)
    : m_name(name), m_version(version), m_build(build), m_flags(flags)
{
}

bool CApplication::OnInit()
{
    // Before any text is made: the layout's and the windows' texts are translated as they are.
    Languages::SetUp();
    SetVendorName("Harrik");
    SetAppName(m_name);
    // Created so that the toolkit's per-user settings live under the vendor and application
    // names; the program itself reads and writes nothing through it.
    m_config = wxConfigBase::Get(true);

    wxImage::AddHandler(new wxXPMHandler);
    wxImage::AddHandler(new wxPNGHandler);
    wxImage::AddHandler(new wxJPEGHandler);
    wxImage::AddHandler(new wxGIFHandler);
    wxXmlResource::Get()->InitAllHandlers();
    return true;
}

int CApplication::OnExit()
{
    delete wxConfigBase::Set(nullptr);
    m_config = nullptr;
    return wxApp::OnExit();
}

} // namespace Kelm
