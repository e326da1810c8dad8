#include "app/DriverVersion.h"
#include "platform/ElevatedRun.h"
#include "platform/PrivateFile.h"
#include "platform/Registry.h"
#include "platform/Resources.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace
{

namespace fs = std::filesystem;

constexpr const char* kDriverKey = "\\SOFTWARE\\Harrik\\Harrik USB Driver";
constexpr const char* kInstallerName = "Harrik USB Driver v3.02_4 Setup.exe";

// The stand-in installer written from the program's resources as the window writes it, into a
// private folder, and a registry tree of the test's own.
class DriverInstallerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char root[] = "/tmp/cendra-installer-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(root));
        m_root = root;
        m_registry = m_root / "registry";
        m_key = m_registry / "HKEY_CLASSES_ROOT/SOFTWARE/Harrik/Harrik USB Driver";
        ::setenv("HARRIK_REGISTRY_DIR", m_registry.c_str(), 1);
        ::setenv("HARRIK_ELEVATE", "", 1);

        const std::optional<Platform::Resource> installer = Platform::FindResource("BIN", 105);
        ASSERT_TRUE(installer);
        ASSERT_EQ(0, Platform::WritePrivateFile(m_root.string(), kInstallerName,
                                                {installer->data, installer->size}, m_installer));
    }
    void TearDown() override
    {
        ::unsetenv("HARRIK_ELEVATE");
        ::unsetenv("HARRIK_REGISTRY_DIR");
        fs::remove_all(m_root);
    }

    // Runs the installer as the window does: elevated through the launcher (none here), from the
    // folder it was written to.
    int Install()
    {
        int exitCode = -1;
        EXPECT_EQ(0, Platform::RunElevatedAndWait(m_installer, {}, m_root.string(), exitCode));
        return exitCode;
    }

    // Runs the installer directly and answers its exit code and everything it printed.
    int InstallCapturingOutput(std::string& output)
    {
        FILE* pipe = ::popen(("'" + m_installer + "' 2>&1").c_str(), "r");
        if (!pipe)
        {
            ADD_FAILURE() << "cannot start the installer";
            return -1;
        }
        char chunk[256];
        while (std::size_t size = std::fread(chunk, 1, sizeof chunk, pipe))
        {
            output.append(chunk, size);
        }
        const int status = ::pclose(pipe);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::vector<std::string> KeyEntries() const
    {
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(m_key))
        {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    fs::path m_root;
    fs::path m_registry;
    fs::path m_key;
    std::string m_installer;
};

TEST_F(DriverInstallerTest, RecordsItsVersionWhereTheProgramReadsIt)
{
    const fs::path outside = m_root / "outside";
    struct Case
    {
        const char* what;
        std::function<void()> before;
    };
    const Case cases[] = {
        {"no registry tree yet", [] {}},
        {"an older driver recorded",
         [&]
         {
             fs::create_directories(m_key);
             std::ofstream(m_key / "Version") << "3.02_3\n";
         }},
        {"a link at the value",
         [&]
         {
             fs::create_directories(m_key);
             std::ofstream(outside) << "keep";
             fs::create_symlink(outside, m_key / "Version");
         }},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.what);
        fs::remove_all(m_registry);
        test.before();
        // The updater reads the tree as an ordinary user, whatever umask the elevation brings.
        const mode_t saved = ::umask(077);
        const int exitCode = Install();
        ::umask(saved);
        ASSERT_EQ(0, exitCode);

        std::string text;
        ASSERT_EQ(0, Platform::ReadRegistryText(Platform::RegistryRoot::ClassesRoot, kDriverKey,
                                                "Version", text));
        EXPECT_EQ("3.02_4", text);
        const CDriverVersion installed{wxString::FromUTF8(text)};
        EXPECT_EQ(302, installed.number);
        EXPECT_EQ(4, installed.revision);
        EXPECT_TRUE(installed.IsAtLeast(CDriverVersion(kRequiredDriverVersion)));

        EXPECT_EQ(std::vector<std::string>{"Version"}, KeyEntries());
        EXPECT_EQ(fs::file_type::regular, fs::symlink_status(m_key / "Version").type());
        EXPECT_EQ(0644u, static_cast<unsigned>(fs::status(m_key / "Version").permissions()));
        for (fs::path folder = m_key; folder != m_root; folder = folder.parent_path())
        {
            SCOPED_TRACE(folder.string());
            EXPECT_EQ(0755u, static_cast<unsigned>(fs::status(folder).permissions()));
        }
        if (fs::exists(outside))
        {
            std::ifstream file(outside);
            std::string content;
            file >> content;
            EXPECT_EQ("keep", content);
        }
    }
}

TEST_F(DriverInstallerTest, FailsWithAMessageAndChangesNothing)
{
    struct Case
    {
        const char* what;
        std::function<void()> spoil;
        std::function<void()> check;
    };
    const Case cases[] = {
        {"the registry root is a file", [&] { std::ofstream(m_registry) << "x"; },
         [&] { EXPECT_TRUE(fs::is_regular_file(m_registry)); }},
        {"the value is a directory", [&] { fs::create_directories(m_key / "Version"); },
         [&]
         {
             EXPECT_EQ(std::vector<std::string>{"Version"}, KeyEntries());
             EXPECT_TRUE(fs::is_empty(m_key / "Version"));
         }},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.what);
        fs::remove_all(m_registry);
        test.spoil();
        std::string output;
        EXPECT_NE(0, InstallCapturingOutput(output));
        EXPECT_NE(std::string::npos, output.find("Harrik USB Driver setup: ")) << output;
        test.check();
    }
}

} // namespace
