// The toolkit's static texts are Windows static controls, which break their lines between words
// at their full width unless a style stops them, and the toolkit gives none that does.
#include "app/LabelWrap.h"

#include <wx/stattext.h>

int WrapInside(wxStaticText& label)
{
    return label.GetSize().x;
}
