#pragma once

#include <wx/string.h>

class wxWindow;

// What a screen reader learns of a control beyond its own text, through the toolkit's native
// accessibility objects. Controls that show no text (a gauge, a picture) get a name here, and a
// control can be described by the text of another. A description that changes is announced: a
// screen reader speaks the new one when the control has, or last had, the keyboard focus.
// Called on the GUI thread, on controls that have been created.
namespace Accessibility
{

void SetName(wxWindow* control, const wxString& name);
void SetDescription(wxWindow* control, const wxString& description);
// Records label as what names control, and control as what label names, so that a screen reader
// reads the two together.
void SetLabelledBy(wxWindow* control, wxWindow* label);
// Makes a top-level window known as a dialog, which a screen reader reads out with its
// description whenever the window becomes the active one.
void SetDialogRole(wxWindow* window);

} // namespace Accessibility
