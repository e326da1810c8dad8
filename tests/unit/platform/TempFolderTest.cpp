/*
 * Checks how GetTempFolder picks its folder: XDG_RUNTIME_DIR if that is a private directory,
 * otherwise a harrik-<uid> folder under TMPDIR, or under /tmp if TMPDIR is relative. The fixture
 * saves both variables, clears the first and points TMPDIR at a new folder, then restores them
 * afterwards. Results end in a slash, and a fallback folder that is not private is refused with
 * EACCES.
 */
#include "platform/TempFolder.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using Platform::GetTempFolder;

class TempFolderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char folder[] = "/tmp/cendra-temp-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(folder));
        m_root = folder;
        // Both variables must be saved before they are changed below, or TearDown would restore
        // the test's own values.
        Save("XDG_RUNTIME_DIR");
        Save("TMPDIR");
        ::unsetenv("XDG_RUNTIME_DIR");
        ::setenv("TMPDIR", folder, 1);
    }
    void TearDown() override
    {
        for (const auto& [name, value] : m_saved)
        {
            // A variable that was unset is removed again and not set to an empty string, which is
            // a different state.
            if (value)
            {
                ::setenv(name.c_str(), value->c_str(), 1);
            }
            else
            {
                ::unsetenv(name.c_str());
            }
        }
        std::filesystem::remove_all(m_root);
    }
    void Save(const char* name)
    {
        const char* value = std::getenv(name);
        // The value is copied because a later setenv or unsetenv may invalidate the pointer from
        // getenv.
        m_saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    // The fallback path expected under TMPDIR, without the trailing slash that GetTempFolder adds.
    std::string Own() const { return m_root + "/harrik-" + std::to_string(::geteuid()); }

    std::string m_root;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

TEST_F(TempFolderTest, PrivateRuntimeFolderIsTheTempFolder)
{
    const std::string runtime = m_root + "/run";
    ASSERT_EQ(0, ::mkdir(runtime.c_str(), 0700));
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    std::string folder;
    ASSERT_EQ(0, GetTempFolder(folder));
    EXPECT_EQ(runtime + "/", folder);
}

TEST_F(TempFolderTest, OtherwiseAPrivateFolderOfTheUserIsMadeUnderTmpdir)
{
    const std::string open = m_root + "/open";
    ASSERT_EQ(0, ::mkdir(open.c_str(), 0755));
    // Each value disqualifies the runtime folder differently: empty, relative, mode 0755 and
    // missing. The first pass creates the fallback folder; the later ones must accept the one
    // already there.
    for (const char* runtime : {"", "relative/run", open.c_str(), "/nonexistent/run"})
    {
        SCOPED_TRACE(runtime);
        ::setenv("XDG_RUNTIME_DIR", runtime, 1);
        std::string folder;
        ASSERT_EQ(0, GetTempFolder(folder));
        EXPECT_EQ(Own() + "/", folder);
        struct stat info;
        // lstat does not follow links, so this proves that the path itself is a directory.
        ASSERT_EQ(0, ::lstat(Own().c_str(), &info));
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(0700u, info.st_mode & 0777);
    }
    ::setenv("TMPDIR", "relative", 1);
    std::string folder;
    ASSERT_EQ(0, GetTempFolder(folder));
    EXPECT_EQ("/tmp/harrik-" + std::to_string(::geteuid()) + "/", folder);
}

TEST_F(TempFolderTest, AFolderThatIsNotPrivateIsRefused)
{
    struct Case
    {
        const char* what;
        std::function<void(const std::string&)> spoil;
    };
    // The link's target is private and owned by the user, so only the link itself can be the
    // reason for refusal.
    const std::string elsewhere = m_root + "/elsewhere";
    ASSERT_EQ(0, ::mkdir(elsewhere.c_str(), 0700));
    // In the first case chmod sets the mode exactly, since the umask could strip the extra bits
    // from a mode given to mkdir.
    const Case cases[] = {
        {"readable by others",
         [](const std::string& path)
         {
             ::mkdir(path.c_str(), 0700);
             ::chmod(path.c_str(), 0755);
         }},
        {"owned by another user",
         [](const std::string& path)
         {
             ::mkdir(path.c_str(), 0700);
             ASSERT_EQ(0, ::chown(path.c_str(), 65534, 65534));
         }},
        {"a link to a private folder",
         [&elsewhere](const std::string& path) { ::symlink(elsewhere.c_str(), path.c_str()); }},
        {"a file", [](const std::string& path) { std::ofstream(path) << "x"; }},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.what);
        // Clears what the previous case left; remove_all deletes a link itself and not its target,
        // so elsewhere survives.
        std::filesystem::remove_all(Own());
        test.spoil(Own());
        std::string folder = "untouched";
        EXPECT_EQ(EACCES, GetTempFolder(folder));
        EXPECT_EQ("untouched", folder);
    }
}

} // namespace
