#include "platform/TempFolder.h"

#include "Folders.h"

#include <cerrno>
#include <fstream>
#include <optional>

namespace
{

using Platform::GetTempFolder;

// The system takes the temp folder from TMP (then TEMP); the test points it elsewhere and puts it
// back after.
class TempFolderTest : public ::testing::Test
{
protected:
    void SetUp() override { m_saved = Read(L"TMP"); }
    void TearDown() override
    {
        ::SetEnvironmentVariableW(L"TMP", m_saved ? m_saved->c_str() : nullptr);
    }
    static std::optional<std::wstring> Read(const wchar_t* name)
    {
        wchar_t value[32768];
        const DWORD length = ::GetEnvironmentVariableW(name, value, 32768);
        return length ? std::optional<std::wstring>(std::wstring(value, length)) : std::nullopt;
    }

    std::optional<std::wstring> m_saved;
};

TEST_F(TempFolderTest, IsTheSystemsTempPathEndingWithTheSeparator)
{
    wchar_t system[MAX_PATH + 1];
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, system);
    ASSERT_GT(length, 0u);
    std::string folder;
    ASSERT_EQ(0, GetTempFolder(folder));
    EXPECT_EQ(Platform::Windows::Narrow(std::wstring_view(system, length)), folder);
    EXPECT_TRUE(folder.ends_with('\\'));
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::u8path(folder)));
}

TEST_F(TempFolderTest, AFolderThatOthersMayReadButNotChangeIsTheTempFolder)
{
    const CScratchFolder scratch;
    SetAccess(scratch.Path(), kReadableByEveryone);
    ASSERT_TRUE(::SetEnvironmentVariableW(L"TMP", scratch.Path().c_str()));
    std::string folder;
    ASSERT_EQ(0, GetTempFolder(folder));
    EXPECT_EQ(scratch.Narrow() + "\\", folder);
}

TEST_F(TempFolderTest, AFolderThatOthersMayChangeIsRefused)
{
    const CScratchFolder scratch;
    SetAccess(scratch.Path(), kOpenToEveryone);
    ASSERT_TRUE(::SetEnvironmentVariableW(L"TMP", scratch.Path().c_str()));
    std::string folder = "untouched";
    EXPECT_EQ(EACCES, GetTempFolder(folder));
    EXPECT_EQ("untouched", folder);
}

TEST_F(TempFolderTest, AFileOrNothingInItsPlaceIsRefused)
{
    const CScratchFolder scratch;
    const std::wstring file = scratch.Path() + L"\\file";
    std::ofstream(std::filesystem::path(file)) << "x";
    struct Case
    {
        std::wstring path;
        int error;
    };
    for (const Case& test : {Case{file, EACCES}, Case{scratch.Path() + L"\\missing", ENOENT}})
    {
        SCOPED_TRACE(Platform::Windows::Narrow(test.path));
        ASSERT_TRUE(::SetEnvironmentVariableW(L"TMP", test.path.c_str()));
        std::string folder = "untouched";
        EXPECT_EQ(test.error, GetTempFolder(folder));
        EXPECT_EQ("untouched", folder);
    }
}

} // namespace
