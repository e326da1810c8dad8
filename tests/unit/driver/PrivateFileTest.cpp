/*
 * Checks how WritePrivateFile puts a program into a folder that only its owner may use. Each test
 * prepares the folder or the place of the file, makes the call, and then looks at the result code,
 * the returned path and what is on disk. Success is 0 with the path filled in; a refusal is an
 * errno value, with the path untouched and no file left behind. Everything happens below a
 * temporary root that each test creates and removes.
 */
#include "platform/PrivateFile.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using Platform::WritePrivateFile;

constexpr const char* kName = "Harrik USB Driver v3.02_4 Setup.exe";

// Zero bytes in the middle and at the end, and values above 0x7f, reveal a writer that treats the
// data as text or stops at the first zero.
const std::vector<std::uint8_t> kBytes = {'#', '!', 0, 1, 0x7f, 0x80, 0xff, '\n', 0, 0};

std::string ReadFile(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

// Built from a range, so the zero bytes are kept and the comparison covers the whole length.
std::string AsText(const std::vector<std::uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// Sorted because a directory iterator promises no order. Hidden entries are included, so a
// leftover temporary file shows up.
std::vector<std::string> Entries(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
    {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class PrivateFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char root[] = "/tmp/cendra-private-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(root));
        m_root = root;
        // The folder to write in is private to its owner, while the one outside holds the files
        // that a write must not reach.
        m_folder = m_root / "temp";
        m_outside = m_root / "outside";
        ASSERT_EQ(0, ::mkdir(m_folder.c_str(), 0700));
        ASSERT_EQ(0, ::mkdir(m_outside.c_str(), 0755));
    }
    void TearDown() override { fs::remove_all(m_root); }

    // Expects the installer to be the only entry of the folder, so the tests that use it must
    // plant nothing else there.
    void ExpectWritten(const std::string& path) const
    {
        EXPECT_EQ((m_folder / kName).string(), path);
        struct stat info;
        // lstat does not follow links, so a link left at the name fails the check for a regular
        // file.
        ASSERT_EQ(0, ::lstat(path.c_str(), &info));
        EXPECT_TRUE(S_ISREG(info.st_mode));
        // The mask includes the set-id and sticky bits, so none of them may be set either.
        EXPECT_EQ(0700u, info.st_mode & 07777);
        EXPECT_EQ(AsText(kBytes), ReadFile(path));
        EXPECT_EQ(std::vector<std::string>{kName}, Entries(m_folder)) << "something left behind";
    }

    fs::path m_root;
    fs::path m_folder;
    fs::path m_outside;
};

TEST_F(PrivateFileTest, WritesTheExactBytesWithMode0700WhateverTheUmask)
{
    struct Case
    {
        std::string folder;
        mode_t umask;
    };
    // The umasks run from one that would strip every permission to one that strips none. The
    // trailing separators must not appear in the returned path, which ExpectWritten compares with
    // the plain joined one.
    const Case cases[] = {
        {m_folder.string(), 022},
        {m_folder.string() + "/", 0777},
        {m_folder.string() + "//", 0},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(testing::Message() << test.folder << " umask " << std::oct << test.umask);
        fs::remove_all(m_folder / kName);
        const mode_t saved = ::umask(test.umask);
        std::string path;
        // The umask applies to the whole process, so it surrounds only this call and is restored
        // before anything is asserted.
        const int error = WritePrivateFile(test.folder, kName, kBytes, path);
        ::umask(saved);
        ASSERT_EQ(0, error);
        ExpectWritten(path);
    }
}

TEST_F(PrivateFileTest, WhatStandsAtTheNameIsReplacedNeverWrittenThrough)
{
    const fs::path target = m_outside / "target";
    const fs::path installer = m_folder / kName;
    struct Case
    {
        const char* what;
        std::function<void()> plant;
        std::function<void()> check;
    };
    // A plain open for writing would follow the first link and overwrite its target, create the
    // missing target of the second, and change the shared content of the hard link. In the last
    // case the link count falls from 2 to 1, because the name in the folder now belongs to a new
    // file.
    const Case cases[] = {
        {"a link to another file",
         [&]
         {
             std::ofstream(target) << "keep";
             fs::create_symlink(target, installer);
         },
         [&] { EXPECT_EQ("keep", ReadFile(target)); }},
        {"a link to nowhere", [&] { fs::create_symlink(target, installer); },
         [&] { EXPECT_FALSE(fs::exists(fs::symlink_status(target))); }},
        {"a file with another name elsewhere",
         [&]
         {
             std::ofstream(target) << "old program";
             fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
             fs::create_hard_link(target, installer);
         },
         [&]
         {
             EXPECT_EQ("old program", ReadFile(target));
             EXPECT_EQ(1u, fs::hard_link_count(target));
         }},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.what);
        // Removing a link removes only the link, so the target needs a removal of its own.
        fs::remove_all(installer);
        fs::remove_all(target);
        test.plant();
        std::string path;
        ASSERT_EQ(0, WritePrivateFile(m_folder.string(), kName, kBytes, path));
        ExpectWritten(path);
        test.check();
    }
}

TEST_F(PrivateFileTest, AFolderThatIsNotPrivateIsRefused)
{
    const fs::path spoilt = m_root / "spoilt";
    // This folder would be accepted by itself, so the cases that link to it are refused because of
    // the link and not because of the mode.
    const fs::path privateElsewhere = m_root / "elsewhere";
    ASSERT_EQ(0, ::mkdir(privateElsewhere.c_str(), 0700));
    struct Case
    {
        const char* what;
        std::function<void()> spoil;
        std::string folder;
        int error;
    };
    const auto makeFolder = [&](mode_t mode)
    {
        ASSERT_EQ(0, ::mkdir(spoilt.c_str(), 0700));
        // mkdir is subject to the umask: with 022, a requested 0770 would become 0750. chmod sets
        // the exact mode that the case is about.
        ASSERT_EQ(0, ::chmod(spoilt.c_str(), mode));
    };
    const Case cases[] = {
        {"group may write", [&] { makeFolder(0770); }, spoilt.string(), EACCES},
        {"others may read", [&] { makeFolder(0705); }, spoilt.string(), EACCES},
        {"group may enter", [&] { makeFolder(0710); }, spoilt.string(), EACCES},
        {"sticky and open to all", [&] { makeFolder(01777); }, spoilt.string(), EACCES},
        {"owned by another user",
         [&]
         {
             makeFolder(0700);
             // Only a privileged process may give a folder to another user, so this case fails
             // with the note below when run without that right.
             ASSERT_EQ(0, ::chown(spoilt.c_str(), ::geteuid() + 1, ::getegid()))
                 << "needs the right to give files away";
         },
         spoilt.string(), EACCES},
        {"a link to a private folder",
         [&] { fs::create_directory_symlink(privateElsewhere, spoilt); }, spoilt.string(), EACCES},
        {"a link to a private folder, with a separator",
         [&] { fs::create_directory_symlink(privateElsewhere, spoilt); }, spoilt.string() + "/",
         EACCES},
        {"a file", [&] { std::ofstream(spoilt) << "x"; }, spoilt.string(), EACCES},
        {"missing", [] {}, spoilt.string(), ENOENT},
        {"relative", [] {}, "temp", EINVAL},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.what);
        fs::remove_all(spoilt);
        test.spoil();
        // A recognisable value shows that a refused call does not even clear the caller's path.
        std::string path = "untouched";
        EXPECT_EQ(test.error, WritePrivateFile(test.folder, kName, kBytes, path));
        EXPECT_EQ("untouched", path);
        EXPECT_TRUE(Entries(privateElsewhere).empty());
        // The link itself is examined, so this runs only for real folders and not for the linked,
        // plain file or missing cases.
        if (fs::is_directory(fs::symlink_status(spoilt)))
        {
            EXPECT_TRUE(Entries(spoilt).empty());
        }
    }
}

TEST_F(PrivateFileTest, ANameThatIsNotAPlainFileNameIsRefused)
{
    // None of these names one entry directly in the folder: they are empty, stand for a folder, or
    // contain a separator.
    for (const char* name : {"", ".", "..", "../escape", "sub/name"})
    {
        SCOPED_TRACE(name);
        std::string path = "untouched";
        EXPECT_EQ(EINVAL, WritePrivateFile(m_folder.string(), name, kBytes, path));
        EXPECT_EQ("untouched", path);
    }
    EXPECT_TRUE(Entries(m_folder).empty());
    // The two entries are the folder and its neighbour from SetUp. A file written through
    // "../escape" would be a third.
    EXPECT_EQ(2u, Entries(m_root).size()) << "something written beside the folder";
}

TEST_F(PrivateFileTest, ADirectoryAtTheNameStaysAndNothingIsLeftBehind)
{
    const fs::path installer = m_folder / kName;
    ASSERT_TRUE(fs::create_directory(installer));
    // The content shows that the directory is neither emptied nor replaced.
    std::ofstream(installer / "inside") << "keep";
    std::string path = "untouched";
    EXPECT_EQ(EISDIR, WritePrivateFile(m_folder.string(), kName, kBytes, path));
    EXPECT_EQ("untouched", path);
    // Only the directory may remain, so any temporary file made on the way must be gone after the
    // failure.
    EXPECT_EQ(std::vector<std::string>{kName}, Entries(m_folder));
    EXPECT_EQ(std::vector<std::string>{"inside"}, Entries(installer));
}

} // namespace
