// The toolkit's static texts are GTK labels, whose padding their style sheet gives.
#include "app/LabelPadding.h"

#include <gtk/gtk.h>
#include <wx/string.h>
#include <wx/window.h>

void SetHorizontalPadding(wxWindow* label, int pixels)
{
    GtkCssProvider* style = gtk_css_provider_new();
    const wxString rule =
        wxString::Format("label { padding-left: %dpx; padding-right: %dpx; }", pixels, pixels);
    gtk_css_provider_load_from_data(style, rule.utf8_str(), -1, nullptr);
    gtk_style_context_add_provider(
        gtk_widget_get_style_context(static_cast<GtkWidget*>(label->GetHandle())),
        GTK_STYLE_PROVIDER(style), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(style);
}
