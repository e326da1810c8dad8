// Which language the environment chooses, as gettext would read it, and the catalogs that the
// choice loads.
#include "app/Languages.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <wx/translation.h>

namespace
{

// The environment holds just the variables that a case sets. An empty language means that no
// catalog is chosen and the texts stay as written.
struct Case
{
    const char* what;
    std::map<std::string, std::string> environment;
    const char* language;
};

// English and Portuguese are both missing here, and the cases tell them apart: "en_US:de" ends at
// English and gives "", while "pt:it" passes over Portuguese and gives "it".
const wxArrayString kAvailable = []
{
    wxArrayString languages;
    for (const char* language : {"de", "es", "fr", "it", "ja", "sv"})
        languages.push_back(language);
    return languages;
}();

TEST(ChooseLanguage, FollowsTheMessagesLocaleAndLanguageList)
{
    // LC_ALL goes before LC_MESSAGES, and that before LANG. If the locale so found is C or POSIX,
    // LANGUAGE has no say. Otherwise a LANGUAGE list replaces the locale's language altogether:
    // "pt" over a German LANG gives "", not "de".
    const Case cases[] = {
        {"nothing set", {}, ""},
        {"the C locale", {{"LANG", "C"}}, ""},
        {"the C locale with UTF-8", {{"LC_ALL", "C.UTF-8"}}, ""},
        {"POSIX", {{"LC_ALL", "POSIX"}}, ""},
        {"C ignores LANGUAGE", {{"LC_ALL", "C"}, {"LANGUAGE", "de"}}, ""},
        {"C over a German LANG", {{"LC_ALL", "C"}, {"LANG", "de_DE.UTF-8"}}, ""},
        {"German LANG", {{"LANG", "de_DE.UTF-8"}}, "de"},
        {"Austrian German", {{"LANG", "de_AT.UTF-8"}}, "de"},
        {"a modifier", {{"LANG", "de_DE.UTF-8@euro"}}, "de"},
        {"Japanese", {{"LANG", "ja_JP.UTF-8"}}, "ja"},
        {"British English", {{"LANG", "en_GB.UTF-8"}}, ""},
        {"LC_MESSAGES over LANG", {{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "sv_SE.UTF-8"}}, "sv"},
        {"LC_ALL over LC_MESSAGES",
         {{"LC_ALL", "fr_FR.UTF-8"}, {"LC_MESSAGES", "it_IT.UTF-8"}},
         "fr"},
        {"English LANGUAGE over German LANG", {{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "en"}}, ""},
        {"English first in LANGUAGE", {{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "en_US:de"}}, ""},
        {"LANGUAGE over LANG", {{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "sv:de"}}, "sv"},
        {"a language without catalog skipped",
         {{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "pt:it"}},
         "it"},
        {"LANGUAGE with a country", {{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "es_MX"}}, "es"},
        {"no entry with a catalog", {{"LANG", "pt_BR.UTF-8"}}, ""},
        {"LANGUAGE without a catalog", {{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "pt"}}, ""},
        {"empty entries", {{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "::fr"}}, "fr"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Reads from the case's map instead of the process environment, so the machine's own
        // locale cannot change a result. An unset variable reads as an empty string.
        const auto environment = [&c](const char* name)
        {
            const auto found = c.environment.find(name);
            return found == c.environment.end() ? wxString() : wxString(found->second);
        };
        EXPECT_EQ(Languages::ChooseLanguage(environment, kAvailable).ToStdString(),
                  std::string(c.language));
    }
}

// The program's start-up step with the build's catalogs: texts in the chosen language, the
// toolkit's own buttons with them, and the English texts untouched where English is chosen.
class SetUpLanguages : public testing::Test
{
protected:
    // Clears the four variables that decide the language, so that the tester's own locale plays no
    // part, and points the catalog search at the build's directory.
    void SetUp() override
    {
        setenv("LC_PATH", CENDRA_LOCALE_DIR, 1);
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"})
            unsetenv(name);
    }
    // Set deletes the translations that it replaces.
    void TearDown() override { wxTranslations::Set(nullptr); }
};

TEST_F(SetUpLanguages, LeavesTheTextsAsWrittenInEnglishAndInTheCLocale)
{
    using Environment = std::map<std::string, std::string>;
    for (const Environment& environment :
         {Environment{{"LANG", "en_GB.UTF-8"}},
          Environment{{"LC_ALL", "C"}, {"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "de"}},
          Environment{{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "en"}}})
    {
        // Clears what the previous round set. Otherwise LC_ALL=C of the second environment would
        // still hold in the third and decide it before LANGUAGE=en is looked at.
        SetUp();
        for (const auto& [name, value] : environment)
            setenv(name.c_str(), value.c_str(), 1);
        SCOPED_TRACE(environment.begin()->second);
        Languages::SetUp();
        // No translations object is installed at all, rather than one without catalogs;
        // wxGetTranslation then hands back the text it was given.
        EXPECT_EQ(wxTranslations::Get(), nullptr);
        EXPECT_EQ(wxGetTranslation("Update completed successfully."),
                  "Update completed successfully.");
    }
}

TEST_F(SetUpLanguages, LoadsTheCatalogsOfTheChosenLanguage)
{
    // Must come before Languages::SetUp, which makes its choice from the environment as it finds
    // it.
    setenv("LANG", "de_DE.UTF-8", 1);
    Languages::SetUp();
    // An assertion that ends the test, because the next line dereferences the pointer.
    ASSERT_NE(wxTranslations::Get(), nullptr);
    EXPECT_TRUE(wxTranslations::Get()->IsLoaded(Languages::kDomain));
    EXPECT_EQ(wxGetTranslation("Update completed successfully.").utf8_string(),
              "Update erfolgreich abgeschlossen.");
    // The toolkit's catalog, from the system's toolkit translations.
    EXPECT_EQ(wxGetTranslation("&Yes").utf8_string(), "&Ja");
}

} // namespace
