#include "platform/Registry.h"

#include "platform/windows/Owned.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <windows.h>

namespace
{

using Platform::ReadRegistryText;
using Platform::RegistryRoot;

// The installed driver's version: value "Version" under this key below HKEY_CLASSES_ROOT, named
// with its leading backslash.
constexpr const char* kDriverKey = "\\SOFTWARE\\Harrik\\Harrik USB Driver";
constexpr const wchar_t* kDriverKeyW = L"SOFTWARE\\Harrik\\Harrik USB Driver";
// Keys of this test's own for the other roots and for the odd cases.
constexpr const wchar_t* kTestKeyW = L"Software\\Harrik\\Cendra Registry Test";

struct KeyTraits
{
    using Value = HKEY;
    static Value None() { return nullptr; }
    static bool IsValid(Value value) { return value != nullptr; }
    static void Close(Value value) { ::RegCloseKey(value); }
};
using CKey = Platform::Windows::COwned<KeyTraits>;

CKey CreateKey(HKEY root, const wchar_t* path)
{
    HKEY key = nullptr;
    EXPECT_EQ(ERROR_SUCCESS,
              ::RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    return CKey(key);
}

void SetBytes(HKEY key, const wchar_t* name, DWORD type, const void* data, DWORD size)
{
    ASSERT_EQ(ERROR_SUCCESS,
              ::RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size));
}

void SetText(HKEY key, const wchar_t* name, const std::wstring& text, DWORD type = REG_SZ)
{
    SetBytes(key, name, type, text.c_str(),
             static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

// The driver key is the program's own: a version found there before the test is put back after.
class RegistryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_driver = CreateKey(HKEY_CLASSES_ROOT, kDriverKeyW);
        DWORD size = 0;
        if (::RegQueryValueExW(m_driver.Get(), L"Version", nullptr, &m_savedType, nullptr, &size) ==
            ERROR_SUCCESS)
        {
            m_saved.resize(size);
            ::RegQueryValueExW(m_driver.Get(), L"Version", nullptr, &m_savedType, m_saved.data(),
                               &size);
            m_hadVersion = true;
        }
    }
    void TearDown() override
    {
        if (m_hadVersion)
        {
            ::RegSetValueExW(m_driver.Get(), L"Version", 0, m_savedType, m_saved.data(),
                             static_cast<DWORD>(m_saved.size()));
        }
        else
        {
            ::RegDeleteValueW(m_driver.Get(), L"Version");
        }
        for (HKEY root : {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE})
        {
            ::RegDeleteTreeW(root, kTestKeyW);
        }
    }

    CKey m_driver;
    bool m_hadVersion = false;
    DWORD m_savedType = 0;
    std::vector<BYTE> m_saved;
};

TEST_F(RegistryTest, ReadsTheDriversVersionUnderHkeyClassesRootWithTheLeadingBackslash)
{
    SetText(m_driver.Get(), L"Version", L"3.02_4");
    std::string text = "stale";
    ASSERT_EQ(0, ReadRegistryText(RegistryRoot::ClassesRoot, kDriverKey, "Version", text));
    EXPECT_EQ("3.02_4", text);

    // The same key, as the system opens it with the backslash before it.
    HKEY opened = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, ::RegOpenKeyW(HKEY_CLASSES_ROOT,
                                           L"\\SOFTWARE\\Harrik\\Harrik USB "
                                           L"Driver",
                                           &opened));
    ::RegCloseKey(opened);

    ASSERT_EQ(ERROR_SUCCESS, ::RegDeleteValueW(m_driver.Get(), L"Version"));
    text = "untouched";
    EXPECT_EQ(ENOENT, ReadRegistryText(RegistryRoot::ClassesRoot, kDriverKey, "Version", text));
    EXPECT_EQ("untouched", text);
}

TEST_F(RegistryTest, TheTextIsWhatComesBeforeTheFirstZeroWhateverTheType)
{
    const CKey key = CreateKey(HKEY_CLASSES_ROOT, kTestKeyW);
    SetText(key.Get(), L"Plain", L"3.02_4");
    SetText(key.Get(), L"Expandable", L"%TEMP%", REG_EXPAND_SZ);
    const wchar_t unterminated[] = {L'3', L'.', L'0', L'2'};
    SetBytes(key.Get(), L"Unterminated", REG_SZ, unterminated, sizeof unterminated);
    const wchar_t several[] = L"first\0second\0";
    SetBytes(key.Get(), L"Several", REG_MULTI_SZ, several, sizeof several);
    SetText(key.Get(), L"Empty", L"");
    SetText(key.Get(), L"Wide", L"Gr\u00fc\u00dfe");
    struct Case
    {
        const char* value;
        const char* text;
    };
    const Case cases[] = {
        {"Plain", "3.02_4"},
        {"Expandable", "%TEMP%"},
        {"Unterminated", "3.02"},
        {"Several", "first"},
        {"Empty", ""},
        {"Wide", "Gr\xc3\xbc\xc3\x9f"
                 "e"},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.value);
        std::string text = "stale";
        ASSERT_EQ(0,
                  ReadRegistryText(RegistryRoot::ClassesRoot,
                                   "\\Software\\Harrik\\Cendra Registry Test", test.value, text));
        EXPECT_EQ(test.text, text);
    }
}

TEST_F(RegistryTest, EveryRootTakesTheKeyWithOrWithoutLeadingOrDoubledBackslashes)
{
    struct Root
    {
        RegistryRoot root;
        HKEY key;
    };
    for (const Root& root : {Root{RegistryRoot::ClassesRoot, HKEY_CLASSES_ROOT},
                             Root{RegistryRoot::CurrentUser, HKEY_CURRENT_USER},
                             Root{RegistryRoot::LocalMachine, HKEY_LOCAL_MACHINE}})
    {
        const CKey key = CreateKey(root.key, kTestKeyW);
        SetText(key.Get(), L"Name", L"here");
        for (const char* path :
             {"Software\\Harrik\\Cendra Registry Test", "\\Software\\Harrik\\Cendra Registry Test",
              "Software\\\\Harrik\\Cendra Registry Test\\"})
        {
            SCOPED_TRACE(path);
            std::string text;
            ASSERT_EQ(0, ReadRegistryText(root.root, path, "Name", text));
            EXPECT_EQ("here", text);
        }
    }
}

TEST_F(RegistryTest, MissingKeysAndValuesAndNamesThatCannotBeOne)
{
    const CKey key = CreateKey(HKEY_CURRENT_USER, kTestKeyW);
    SetText(key.Get(), L"Name", L"user");
    CreateKey(HKEY_CURRENT_USER, L"Software\\Harrik\\Cendra Registry Test\\Sub");
    struct Case
    {
        const char* what;
        const char* key;
        const char* value;
        int error;
    };
    const char* test = "Software\\Harrik\\Cendra Registry Test";
    const Case cases[] = {
        {"missing key", "Software\\Harrik\\Cendra Registry Missing", "Name", ENOENT},
        {"missing value", test, "Version", ENOENT},
        {"a key is no value", test, "Sub", ENOENT},
        {"a value is no key", "Software\\Harrik\\Cendra Registry Test\\Name", "Name", ENOENT},
        {"parent segment", "Software\\..\\..", "Name", EINVAL},
        {"slash in a segment", "Software/Harrik", "Name", EINVAL},
        {"dot value", test, ".", EINVAL},
        {"empty value name", test, "", EINVAL},
        {"slash in the value", test, "Harrik/Name", EINVAL},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::string text = "untouched";
        EXPECT_EQ(c.error, ReadRegistryText(RegistryRoot::CurrentUser, c.key, c.value, text));
        EXPECT_EQ("untouched", text);
    }
}

// The system's registry compares names without regard to letter case.
TEST_F(RegistryTest, LetterCaseOfKeysAndValuesDoesNotCount)
{
    const CKey key = CreateKey(HKEY_CURRENT_USER, kTestKeyW);
    SetText(key.Get(), L"Name", L"user");
    std::string text;
    ASSERT_EQ(0, ReadRegistryText(RegistryRoot::CurrentUser,
                                  "software\\HARRIK\\cendra registry test", "NAME", text));
    EXPECT_EQ("user", text);
}

TEST_F(RegistryTest, ATextLongerThan64KiBIsRefused)
{
    const CKey key = CreateKey(HKEY_CURRENT_USER, kTestKeyW);
    SetText(key.Get(), L"Fits", std::wstring(64 * 1024, L'a'));
    SetText(key.Get(), L"TooLarge", std::wstring(64 * 1024 + 1, L'a'));
    std::string text;
    const char* path = "Software\\Harrik\\Cendra Registry Test";
    EXPECT_EQ(0, ReadRegistryText(RegistryRoot::CurrentUser, path, "Fits", text));
    EXPECT_EQ(64u * 1024, text.size());
    EXPECT_EQ(EFBIG, ReadRegistryText(RegistryRoot::CurrentUser, path, "TooLarge", text));
}

} // namespace
