// The accessibility objects of the toolkit's GTK build: each native widget has an ATK object,
// which the accessibility bridge shows to screen readers.
#include "app/Accessibility.h"

#include <gtk/gtk.h>
#include <wx/window.h>

namespace Accessibility
{
namespace
{

AtkObject* AccessibleOf(wxWindow* control)
{
    return gtk_widget_get_accessible(static_cast<GtkWidget*>(control->GetHandle()));
}

} // namespace

void SetName(wxWindow* control, const wxString& name)
{
    atk_object_set_name(AccessibleOf(control), name.utf8_str());
}

void SetDescription(wxWindow* control, const wxString& description)
{
    atk_object_set_description(AccessibleOf(control), description.utf8_str());
}

void SetLabelledBy(wxWindow* control, wxWindow* label)
{
    AtkObject* controlObject = AccessibleOf(control);
    AtkObject* labelObject = AccessibleOf(label);
    atk_object_add_relationship(controlObject, ATK_RELATION_LABELLED_BY, labelObject);
    atk_object_add_relationship(labelObject, ATK_RELATION_LABEL_FOR, controlObject);
}

void SetDialogRole(wxWindow* window)
{
    // The toolkit builds its dialogs from plain GTK windows, which report themselves as frames.
    atk_object_set_role(AccessibleOf(window), ATK_ROLE_DIALOG);
}

} // namespace Accessibility
