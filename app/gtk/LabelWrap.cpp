// The toolkit's static texts are GTK labels, which it has wrap their lines at their width.
#include "app/LabelWrap.h"

#include <gtk/gtk.h>
#include <wx/stattext.h>

namespace
{

// A line as wide as the label lets the letters at its ends, which may reach a pixel past their
// own width, be cut at the label's edges: the lines break this far inside them.
constexpr int kPadding = 2;

} // namespace

int WrapInside(wxStaticText& label)
{
    GtkCssProvider* style = gtk_css_provider_new();
    const wxString rule =
        wxString::Format("label { padding-left: %dpx; padding-right: %dpx; }", kPadding, kPadding);
    gtk_css_provider_load_from_data(style, rule.utf8_str(), -1, nullptr);
    gtk_style_context_add_provider(
        gtk_widget_get_style_context(static_cast<GtkWidget*>(label.GetHandle())),
        GTK_STYLE_PROVIDER(style), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(style);
    return label.GetSize().x - 2 * kPadding;
}
