#include "app/Languages.h"

#include <cstdlib>
#include <memory>
#include <wx/intl.h>
#include <wx/tokenzr.h>
#include <wx/translation.h>
#include <wx/uilocale.h>

namespace Languages
{
namespace
{

// A locale name without its encoding and modifier: "de_DE.UTF-8@euro" is "de_DE".
wxString WithoutCodeset(const wxString& locale)
{
    return locale.BeforeFirst('@').BeforeFirst('.');
}

#ifndef __WXMSW__
wxString FromEnvironment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? wxString::FromUTF8(value) : wxString();
}
#endif

} // namespace

wxString ChooseLanguage(const std::function<wxString(const char* name)>& environment,
                        const wxArrayString& available)
{
    wxString locale;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
    {
        locale = environment(name);
        if (!locale.empty())
            break;
    }
    const wxString messages = WithoutCodeset(locale);
    // In the C locale gettext leaves every text untranslated, whatever LANGUAGE says.
    if (messages.empty() || messages == "C" || messages == "POSIX")
        return {};
    const wxString list = environment("LANGUAGE");
    const wxArrayString wanted =
        list.empty() ? wxArrayString(1, &messages) : wxSplit(list, ':', '\0');
    for (const wxString& entry : wanted)
    {
        const wxString language = WithoutCodeset(entry);
        if (language.empty())
            continue;
        const wxString base = language.BeforeFirst('_');
        if (base == "en")
            return {};
        if (available.Index(language) != wxNOT_FOUND)
            return language;
        if (!base.empty() && available.Index(base) != wxNOT_FOUND)
            return base;
    }
    return {};
}

void SetUp()
{
    auto translations = std::make_unique<wxTranslations>();
#ifdef __WXMSW__
    // The catalogs are the executable's own resources ("MOFILE"). The toolkit picks the language
    // from the user's list; English there, or first among the languages it has, keeps the texts
    // as written.
    translations->SetLoader(new wxResourceTranslationsLoader);
#else
    const wxString language =
        ChooseLanguage(FromEnvironment, translations->GetAvailableTranslations(kDomain));
    if (language.empty())
        return;
    translations->SetLanguage(language);
    // The toolkit keeps GTK from setting the locale; GTK's own texts (the Yes and No of its
    // boxes) follow only a locale that is set. Numbers read or written by the program do not
    // depend on it.
    wxUILocale::UseDefault();
#endif
    translations->AddStdCatalog();
    translations->AddCatalog(kDomain, wxLANGUAGE_ENGLISH_US);
    wxTranslations::Set(translations.release());
}

} // namespace Languages
