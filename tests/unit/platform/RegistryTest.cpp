/*
 * Exercises ReadRegistryText against a registry kept as plain files: a root is a folder, key
 * segments are subfolders and a value is a file holding its text. The fixture creates an empty
 * folder per test and points HARRIK_REGISTRY_DIR at it, so Write must lay out the files before a
 * read. The tests cover line break trimming, path handling, error codes and the size limit.
 */
#include "platform/Registry.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace
{

using Platform::ReadRegistryText;
using Platform::RegistryRoot;

constexpr const char* kDriverKey = "\\SOFTWARE\\Harrik\\Harrik USB Driver";

class RegistryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so the template must be a writable array and not a
        // pointer to a literal.
        char folder[] = "/tmp/cendra-registry-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(folder));
        m_root = folder;
        ::setenv("HARRIK_REGISTRY_DIR", folder, 1);
    }
    void TearDown() override
    {
        ::unsetenv("HARRIK_REGISTRY_DIR");
        std::filesystem::remove_all(m_root);
    }
    void Write(const std::string& relative, const std::string& content)
    {
        // The path is relative to m_root; a leading slash would make operator/ drop m_root and
        // write outside the test folder.
        const std::filesystem::path path = m_root / std::filesystem::path(relative);
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }

    std::filesystem::path m_root;
};

TEST_F(RegistryTest, ReadsTheTextOfAValueUnderItsKey)
{
    const std::string key = "HKEY_CLASSES_ROOT/SOFTWARE/Harrik/Harrik USB Driver/";
    struct Case
    {
        const char* what;
        std::string content;
        std::string text;
    };
    // At most one line break is removed, either \n or \r\n: "a\n\n" gives "a\n".
    const Case cases[] = {
        {"written by echo", "3.02_4\n", "3.02_4"},
        {"written without line break", "3.02_4", "3.02_4"},
        {"written on Windows", "3.02_4\r\n", "3.02_4"},
        {"only the last line break goes", "a\n\n", "a\n"},
        {"empty", "", ""},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.what);
        Write(key + "Version", test.content);
        // The stale text shows that a successful read replaces the output, even when the value is
        // empty.
        std::string text = "stale";
        ASSERT_EQ(0, ReadRegistryText(RegistryRoot::ClassesRoot, kDriverKey, "Version", text));
        EXPECT_EQ(test.text, text);
    }
}

TEST_F(RegistryTest, RootsSegmentsAndMissingKeys)
{
    Write("HKEY_CURRENT_USER/Software/Harrik/Name", "user");
    Write("HKEY_LOCAL_MACHINE/Software/Name", "machine");
    std::string text;
    // Doubled, leading and trailing backslashes produce empty segments, which are skipped: this
    // key resolves to Software/Harrik.
    EXPECT_EQ(0, ReadRegistryText(RegistryRoot::CurrentUser, "Software\\\\Harrik\\", "Name", text));
    EXPECT_EQ("user", text);
    EXPECT_EQ(0, ReadRegistryText(RegistryRoot::LocalMachine, "\\Software", "Name", text));
    EXPECT_EQ("machine", text);

    struct Case
    {
        const char* what;
        RegistryRoot root;
        const char* key;
        const char* value;
        int error;
    };
    // Names that could leave the key's folder or address another file fail with EINVAL, even where
    // the path exists, as Software/Harrik does. Well-formed names that lead to no value give
    // ENOENT, including a folder read as a value and a file used as a key.
    const Case cases[] = {
        {"other root", RegistryRoot::ClassesRoot, "Software\\Harrik", "Name", ENOENT},
        {"missing key", RegistryRoot::CurrentUser, "Software\\Other", "Name", ENOENT},
        {"missing value", RegistryRoot::CurrentUser, "Software\\Harrik", "Version", ENOENT},
        {"letter case counts", RegistryRoot::CurrentUser, "software\\harrik", "Name", ENOENT},
        {"a value is no key", RegistryRoot::CurrentUser, "Software\\Harrik\\Name", "X", ENOENT},
        {"a key is no value", RegistryRoot::CurrentUser, "Software", "Harrik", ENOENT},
        {"parent segment", RegistryRoot::CurrentUser, "Software\\..\\..", "Name", EINVAL},
        {"slash in a segment", RegistryRoot::CurrentUser, "Software/Harrik", "Name", EINVAL},
        {"dot value", RegistryRoot::CurrentUser, "Software", ".", EINVAL},
        {"empty value name", RegistryRoot::CurrentUser, "Software\\Harrik", "", EINVAL},
        {"slash in the value", RegistryRoot::CurrentUser, "Software", "Harrik/Name", EINVAL},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.what);
        text = "untouched";
        EXPECT_EQ(test.error, ReadRegistryText(test.root, test.key, test.value, text));
        // A failed read must leave the caller's text as it was.
        EXPECT_EQ("untouched", text);
    }
}

TEST_F(RegistryTest, ValueLargerThan64KiBIsRefused)
{
    // The limit is inclusive: 65,536 bytes are read whole, 65,537 give EFBIG.
    Write("HKEY_CLASSES_ROOT/Big/Fits", std::string(64 * 1024, 'a'));
    Write("HKEY_CLASSES_ROOT/Big/TooLarge", std::string(64 * 1024 + 1, 'a'));
    std::string text;
    EXPECT_EQ(0, ReadRegistryText(RegistryRoot::ClassesRoot, "Big", "Fits", text));
    EXPECT_EQ(64u * 1024, text.size());
    EXPECT_EQ(EFBIG, ReadRegistryText(RegistryRoot::ClassesRoot, "Big", "TooLarge", text));
}

} // namespace
