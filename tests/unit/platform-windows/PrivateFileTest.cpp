#include "platform/PrivateFile.h"

#include "Folders.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <vector>

namespace
{

using Platform::WritePrivateFile;

const std::vector<std::uint8_t> kBytes = {'M', 'Z', 0, 1, 2, 0xFF};

std::vector<std::uint8_t> Contents(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Only the file asked for: nothing written half and left behind.
std::vector<std::wstring> Entries(const std::wstring& folder)
{
    std::vector<std::wstring> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
    {
        names.push_back(entry.path().filename().wstring());
    }
    return names;
}

TEST(PrivateFile, WritesTheBytesAsTheNameInThePrivateFolder)
{
    const CScratchFolder scratch;
    SetAccess(scratch.Path(), kReadableByEveryone);
    for (const std::string& folder : {scratch.Narrow(), scratch.Narrow() + "\\"})
    {
        SCOPED_TRACE(folder);
        std::string path;
        ASSERT_EQ(0, WritePrivateFile(folder, "Harrik USB Driver v3.02_4 Setup.exe", kBytes, path));
        EXPECT_EQ(scratch.Narrow() + "\\Harrik USB Driver v3.02_4 Setup.exe", path);
        EXPECT_EQ(kBytes, Contents(std::filesystem::u8path(path)));
        EXPECT_EQ(std::vector<std::wstring>{L"Harrik USB Driver v3.02_4 Setup.exe"},
                  Entries(scratch.Path()));
    }
}

TEST(PrivateFile, AFileAtTheNameIsReplaced)
{
    const CScratchFolder scratch;
    const std::wstring target = scratch.Path() + L"\\installer.exe";
    std::ofstream(std::filesystem::path(target)) << "an older installer, rather longer";
    std::string path;
    ASSERT_EQ(0, WritePrivateFile(scratch.Narrow(), "installer.exe", kBytes, path));
    EXPECT_EQ(kBytes, Contents(target));
    EXPECT_EQ(std::vector<std::wstring>{L"installer.exe"}, Entries(scratch.Path()));
}

TEST(PrivateFile, AFolderThatOthersMayChangeIsRefusedAndNothingIsWritten)
{
    const CScratchFolder scratch;
    SetAccess(scratch.Path(), kOpenToEveryone);
    std::string path = "untouched";
    EXPECT_EQ(EACCES, WritePrivateFile(scratch.Narrow(), "installer.exe", kBytes, path));
    EXPECT_EQ("untouched", path);
    EXPECT_TRUE(Entries(scratch.Path()).empty());
}

TEST(PrivateFile, BadFoldersAndNamesAreRefused)
{
    const CScratchFolder scratch;
    ASSERT_TRUE(::CreateDirectoryW((scratch.Path() + L"\\taken").c_str(), nullptr));
    struct Case
    {
        const char* what;
        std::string folder;
        std::string name;
        int error;
    };
    const Case cases[] = {
        {"relative folder", "relative\\folder", "installer.exe", EINVAL},
        {"folder without root", "C:relative", "installer.exe", EINVAL},
        {"empty name", scratch.Narrow(), "", EINVAL},
        {"parent", scratch.Narrow(), "..", EINVAL},
        {"separator", scratch.Narrow(), "sub\\installer.exe", EINVAL},
        {"other separator", scratch.Narrow(), "sub/installer.exe", EINVAL},
        {"stream", scratch.Narrow(), "installer.exe:hidden", EINVAL},
        {"trailing dot", scratch.Narrow(), "installer.", EINVAL},
        {"device name", scratch.Narrow(), "nul.exe", EINVAL},
        {"numbered device", scratch.Narrow(), "COM1", EINVAL},
        {"missing folder", scratch.Narrow() + "\\missing", "installer.exe", ENOENT},
        {"a folder at the name", scratch.Narrow(), "taken", EISDIR},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.what);
        std::string path = "untouched";
        EXPECT_EQ(test.error, WritePrivateFile(test.folder, test.name, kBytes, path));
        EXPECT_EQ("untouched", path);
    }
    EXPECT_EQ(std::vector<std::wstring>{L"taken"}, Entries(scratch.Path()));
}

} // namespace
