#pragma once

#include <functional>
#include <wx/arrstr.h>
#include <wx/string.h>

// The language of the program's texts. They are written in English, which needs no catalog; the
// message catalogs of the other languages and the toolkit's own, for its buttons, are loaded when
// the user's settings ask for one of those languages. Runs on the GUI thread.
namespace Languages
{

// The domain of the program's message catalogs.
inline constexpr char kDomain[] = "cendra-os-update";

// Loads the catalogs of the language that the user's settings choose, before the first text is
// made. On Windows the system's list of the user's languages decides; elsewhere the environment,
// as ChooseLanguage reads it.
void SetUp();

// The language, of those with a catalog (available: "de", "sv", ...), in which the environment
// asks for the texts, as gettext reads it: the messages locale (LC_ALL, else LC_MESSAGES, else
// LANG) and, unless that is C or POSIX, the LANGUAGE list in its place. The first entry that is
// English or has a catalog wins. Empty for English: no locale, C and POSIX, an English locale or
// an English entry first, or no entry with a catalog.
wxString ChooseLanguage(const std::function<wxString(const char* name)>& environment,
                        const wxArrayString& available);

} // namespace Languages
