// The accessibility objects of the toolkit's Windows build: Microsoft Active Accessibility, which
// the toolkit answers for a window from the wxAccessible object that it is given.
#include "app/Accessibility.h"

#include <optional>
#include <wx/access.h>
#include <wx/window.h>

namespace Accessibility
{
namespace
{

// What this program says of a control beyond what the toolkit reports itself.
class CTold : public wxWindowAccessible
{
public:
    using wxWindowAccessible::wxWindowAccessible;

    wxAccStatus GetName(int childId, wxString* name) override
    {
        if (childId != wxACC_SELF || !m_name)
            return wxWindowAccessible::GetName(childId, name);
        *name = *m_name;
        return wxACC_OK;
    }

    wxAccStatus GetDescription(int childId, wxString* description) override
    {
        if (childId != wxACC_SELF || !m_description)
            return wxWindowAccessible::GetDescription(childId, description);
        *description = *m_description;
        return wxACC_OK;
    }

    wxAccStatus GetRole(int childId, wxAccRole* role) override
    {
        if (childId != wxACC_SELF || !m_role)
            return wxWindowAccessible::GetRole(childId, role);
        *role = *m_role;
        return wxACC_OK;
    }

    std::optional<wxString> m_name;
    std::optional<wxString> m_description;
    std::optional<wxAccRole> m_role;
};

// The control's object of ours, made when first needed: it gives itself to the control, which
// owns it from then on and drops the toolkit's own.
CTold& ToldOf(wxWindow* control)
{
    if (auto* told = dynamic_cast<CTold*>(control->GetAccessible()))
        return *told;
    return *new CTold(control);
}

} // namespace

void SetName(wxWindow* control, const wxString& name)
{
    ToldOf(control).m_name = name;
    wxAccessible::NotifyEvent(wxACC_EVENT_OBJECT_NAMECHANGE, control, wxOBJID_CLIENT, wxACC_SELF);
}

void SetDescription(wxWindow* control, const wxString& description)
{
    ToldOf(control).m_description = description;
    wxAccessible::NotifyEvent(wxACC_EVENT_OBJECT_DESCRIPTIONCHANGE, control, wxOBJID_CLIENT,
                              wxACC_SELF);
}

void SetLabelledBy(wxWindow* control, wxWindow* label)
{
    // Active Accessibility knows no relations between objects: the control is named by the
    // label's text instead.
    SetName(control, label->GetLabel());
}

void SetDialogRole(wxWindow* window)
{
    ToldOf(window).m_role = wxROLE_SYSTEM_DIALOG;
}

} // namespace Accessibility
