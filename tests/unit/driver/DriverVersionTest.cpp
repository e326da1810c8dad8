/*
 * Checks how CDriverVersion turns text such as 3.02_4 into a number and a revision, and how
 * IsAtLeast orders two versions by them. ExpectParses compares one text with its expected pair; it
 * serves the large table in the default locale and a few rows under a locale with a decimal comma.
 * The locale belongs to the whole process, so the fixture for the comma case puts "C" back when it
 * ends.
 */
#include "app/DriverVersion.h"

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>
#include <string>

namespace
{

constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

struct ParseCase
{
    const wchar_t* text;
    std::int32_t number;
    std::int32_t revision;
};

// The number is the leading value times 100, so 3.1 gives 310 and ranks above 3.02 with 302. The
// revision is the integer after the first underscore and is read even if the number is unusable,
// as in "_4". A result outside 32 bits becomes 0: 21474836 gives 2147483600 and fits, 21474837
// would give 2147483700 and does not. A revision out of range becomes 0 without touching the
// number.
const ParseCase kParseCases[] = {
    {L"3.02_4", 302, 4},
    {L"3.02_3", 302, 3},
    {L"3.02_10", 302, 10},
    {L"3.1", 310, 0},
    {L"3.02", 302, 0},
    {L"3.03_0", 303, 0},
    // The products lie just below the whole number and are truncated.
    {L"1.15", 114, 0},
    {L"4.35", 434, 0},
    {L"", 0, 0},
    {L"garbage", 0, 0},
    {L"  3.02_4", 302, 4},
    {L"\t\n3.02_4", 302, 4},
    {L"3.02abc_4x", 302, 4},
    {L"3.02_x", 302, 0},
    {L"3.02_", 302, 0},
    {L"_4", 0, 4},
    {L"3.02_4_5", 302, 4},
    {L"3.02_ 7", 302, 7},
    {L"3.02_+7", 302, 7},
    {L"3.02_-1", 302, -1},
    {L"3.02_0x10", 302, 0},
    {L"3,02_4", 300, 4},
    {L"+3.02_4", 302, 4},
    {L".5", 50, 0},
    {L"3.02e1_4", 3020, 4},
    {L"-1.5", -150, 0},
    {L"0x10", 1600, 0},
    {L"0x1p-2", 25, 0},
    {L"-0x10", -1600, 0},
    {L"0X1P1", 200, 0},
    {L"0x.8", 50, 0},
    {L"0x", 0, 0},
    {L"0xg_4", 0, 4},
    {L"+-3_4", 0, 4},
    {L"1e-400", 0, 0},
    {L"1e10", 0, 0},
    {L"1e400", 0, 0},
    {L"inf", 0, 0},
    {L"-infinity_4", 0, 4},
    {L"nan", 0, 0},
    {L"nan(123)_4", 0, 4},
    {L"21474836", 2147483600, 0},
    {L"21474837", 0, 0},
    {L"-21474836", -2147483600, 0},
    {L"-21474837", 0, 0},
    {L"3.02_2147483647", 302, kMax},
    {L"3.02_2147483648", 302, 0},
    {L"3.02_-2147483648", 302, kMin},
    {L"3.02_-2147483649", 302, 0},
    {L"3.02_99999999999", 302, 0},
    {L"3.02_99999999999999999999", 302, 0},
};

void ExpectParses(const ParseCase& test)
{
    SCOPED_TRACE(testing::Message() << '"' << wxString(test.text) << '"');
    const CDriverVersion version{wxString(test.text)};
    EXPECT_EQ(test.number, version.number);
    EXPECT_EQ(test.revision, version.revision);
}

TEST(DriverVersionTest, ParsesNumberAndRevision)
{
    for (const ParseCase& test : kParseCases)
    {
        ExpectParses(test);
    }
}

// Pins the constant, because the expected answers in the next test rest on 302 and 4.
TEST(DriverVersionTest, RequiredVersionIs302Revision4)
{
    const CDriverVersion required{kRequiredDriverVersion};
    EXPECT_EQ(302, required.number);
    EXPECT_EQ(4, required.revision);
}

TEST(DriverVersionTest, IsAtLeastComparesNumberThenRevision)
{
    struct Case
    {
        const char* installed;
        const char* required;
        bool atLeast;
    };
    // The number decides first: 3.01_99 is 301 and loses to 302 despite its revision. Revisions
    // compare as integers, so 10 is above 4. The overflowing revision counts as 0 and is therefore
    // too old.
    const Case cases[] = {
        {"3.02_4", kRequiredDriverVersion, true},
        {"3.02_10", kRequiredDriverVersion, true},
        {"3.1", kRequiredDriverVersion, true},
        {"3.03_0", kRequiredDriverVersion, true},
        {"4", kRequiredDriverVersion, true},
        {"3.02_3", kRequiredDriverVersion, false},
        {"3.02", kRequiredDriverVersion, false},
        {"3.01_99", kRequiredDriverVersion, false},
        {"", kRequiredDriverVersion, false},
        {"garbage", kRequiredDriverVersion, false},
        {"3.02_-1", kRequiredDriverVersion, false},
        {"3.02_99999999999", kRequiredDriverVersion, false},
        {"-1.5_9", kRequiredDriverVersion, false},
        {"1.00_-3", "1.00_-5", true},
        {"1.00_-5", "1.00_-3", false},
        {"-1_0", "-2_9", true},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(testing::Message() << test.installed << " against " << test.required);
        EXPECT_EQ(test.atLeast,
                  CDriverVersion(test.installed).IsAtLeast(CDriverVersion(test.required)));
    }
}

// A locale whose decimal separator is a comma: on Windows one of the system's own; elsewhere one
// the system has, else one compiled from the system's locale sources into a folder of the test's
// own.
class CommaLocaleTest : public ::testing::Test
{
protected:
#ifdef _WIN32
    void SetUp() override
    {
        ASSERT_NE(nullptr, std::setlocale(LC_ALL, "German_Germany.1252"));
    }
    void TearDown() override
    {
        std::setlocale(LC_ALL, "C");
    }
#else
    void SetUp() override
    {
        // setlocale answers null and changes nothing when a name is not installed, so the next can
        // be tried. After a hit m_folder stays empty and TearDown has nothing to delete.
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"})
        {
            if (std::setlocale(LC_ALL, name))
            {
                return;
            }
        }
        char folder[] = "/tmp/cendra-locale-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(folder));
        m_folder = folder;
        // The locale is compiled into a folder bearing its own name, because setlocale looks for
        // that name below LOCPATH.
        const std::string command =
            "localedef -i de_DE -f UTF-8 '" + m_folder + "/de_DE.UTF-8' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0)
        {
            GTEST_SKIP() << "no locale with a decimal comma, and none could be compiled (the "
                            "package locales brings the sources)";
        }
        ::setenv("LOCPATH", m_folder.c_str(), 1);
        ASSERT_NE(nullptr, std::setlocale(LC_ALL, "de_DE.UTF-8"));
    }
    void TearDown() override
    {
        // Runs after a skip in SetUp as well, so the temporary folder is removed then too.
        std::setlocale(LC_ALL, "C");
        ::unsetenv("LOCPATH");
        if (!m_folder.empty())
        {
            std::filesystem::remove_all(m_folder);
        }
    }

    std::string m_folder;
#endif
};

TEST_F(CommaLocaleTest, TheDecimalPointStaysAPoint)
{
    // Both checks guard against an empty success: under a locale with a decimal point the rows
    // below would pass without proving anything.
    ASSERT_STREQ(",", std::localeconv()->decimal_point);
    ASSERT_EQ(3.5, std::strtod("3,5", nullptr)) << "the locale does not read a comma";
    // "3,02_4" must still give 300: the comma ends the number here just as it does in the default
    // locale.
    for (const ParseCase& test : {ParseCase{L"3.02_4", 302, 4}, ParseCase{L"3,02_4", 300, 4},
                                  ParseCase{L"1.15", 114, 0}, ParseCase{L"4.35_1", 434, 1}})
    {
        ExpectParses(test);
    }
}

} // namespace
