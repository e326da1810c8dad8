// The driver installer that the program carries (BIN 105), written from the program's resources as
// the window writes it and run with a private udev rules folder, registry tree and a stand-in for
// udevadm (tests/support/udevadm-stand-in.sh) that notes its calls.
#include "app/DriverVersion.h"
#include "platform/PrivateFile.h"
#include "platform/Registry.h"
#include "platform/Resources.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

namespace fs = std::filesystem;

// ExpectInstalled reaches this key in two ways: through Platform::ReadRegistryText with this path
// under ClassesRoot, and on disk through m_key. The two spellings must stay in step.
constexpr const char* kDriverKey = "\\SOFTWARE\\Harrik\\Harrik USB Driver";
constexpr const char* kInstallerName = "Harrik USB Driver v3.02_4 Setup.exe";
constexpr const char* kRuleName = "70-harrik-usb.rules";
// Calls are compared with the log as whole lines, so even a different order of these options in
// the installer fails the tests.
constexpr const char* kTrigger =
    "trigger --action=add --subsystem-match=usb --attr-match=idVendor=c3da";

// A file that cannot be opened gives an empty string, not a failure; where existence matters, it
// has to be checked separately, as ExpectInstalled does by listing the names.
std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A missing file gives no lines. That is how an expected empty list of calls matches a run in
// which udevadm was not started: Fresh removed the log and nothing wrote a new one.
std::vector<std::string> ReadLines(const fs::path& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Everything below a folder, hidden files included: path -> kind, mode and content.
std::map<std::string, std::string> Tree(const fs::path& top)
{
    std::map<std::string, std::string> tree;
    // A path that does not exist gives an empty map, while an empty folder gives one entry, ".".
    // The difference lets ExpectFailures notice a folder that the installer made and left behind.
    // symlink_status does not follow links, so a dangling link counts as existing.
    if (!fs::exists(fs::symlink_status(top)))
        return tree;
    tree["."] = fs::is_directory(top) ? "folder" : "file " + ReadText(top);
    if (!fs::is_directory(top))
        return tree;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(top))
    {
        const std::string name = fs::relative(entry.path(), top).string();
        struct stat info;
        ::lstat(entry.path().c_str(), &info);
        // The mask keeps the permission bits with setuid, setgid and sticky, and the number is
        // written in decimal: 0644 becomes "420 ". A changed mode alone therefore makes two trees
        // differ.
        const std::string mode = std::to_string(info.st_mode & 07777) + " ";
        // Links are asked about first because is_directory follows them and would report a link to
        // a folder as a folder.
        if (entry.is_symlink())
            tree[name] = "link " + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            tree[name] = "folder " + mode;
        else
            tree[name] = "file " + mode + ReadText(entry.path());
    }
    return tree;
}

std::string Quoted(const std::string& word)
{
    // Inside single quotes the shell expands nothing, which keeps the spaces of the installer's
    // name and the "$1" of WithReadOnly's script intact. A quote in the word closes the string,
    // adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    std::string quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// pkexec runs the installer as root; a test that is not root itself gets root's identity in a user
// namespace of its own.
std::vector<std::string> AsRoot()
{
    return ::geteuid() == 0 ? std::vector<std::string>{}
                            : std::vector<std::string>{"unshare", "-r"};
}

std::vector<std::string> AsOrdinaryUser()
{
    if (::geteuid() != 0)
        return {};
    // A root test process has to give up its identity for the refusal to be seen; clearing the
    // supplementary groups keeps root's group rights from staying with the installer.
    return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
}

// A private mount namespace; in a user namespace too when the test is not root.
const char* MountNamespaceOption()
{
    return ::geteuid() == 0 ? "-m" : "-rm";
}

// Why no private mount namespace can be made here (unshare's own words: in a chroot whose / is not
// a mount point, say), or nothing when one can.
std::string MountNamespaceProblem()
{
    // The order of the redirections matters: stderr goes to the pipe first, then stdout alone goes
    // to /dev/null. The other way round both would be discarded and the reason lost.
    const std::string command =
        std::string("unshare ") + MountNamespaceOption() + " true 2>&1 >/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return "unshare cannot be started";
    std::string output;
    char chunk[256];
    while (std::size_t size = std::fread(chunk, 1, sizeof chunk, pipe))
        output.append(chunk, size);
    const int status = ::pclose(pipe);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return {};
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    // An empty string means "no problem" to the caller, so a silent failure needs words of its
    // own.
    return output.empty() ? "unshare failed" : output;
}

// As root, with folder read-only: a folder that not even root may write.
std::vector<std::string> WithReadOnly(const fs::path& folder)
{
    // For sh -c, "read-only" becomes $0 and the folder $1; after shift, "$@" is the installer path
    // that Run appends. The folder is first bound onto itself because only a mount point can be
    // remounted read-only. exec hands the installer's exit code straight back to Run. The mount
    // ends with its namespace, so outside it the folder stays writable for TearDown.
    return {"unshare",
            MountNamespaceOption(),
            "sh",
            "-c",
            "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && shift && exec \"$@\"",
            "read-only",
            folder.string()};
}

// Each test gets a temporary folder of its own, and the installer learns its paths from
// environment variables. A case calls Fresh, prepares the state it needs, calls Run and then
// checks the folders and Calls. SetUp does not make the rules folder, so a case that skips Fresh
// has none.
class DriverInstallerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char root[] = "/tmp/cendra-installer-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(root));
        m_root = root;
        m_rules = m_root / "rules";
        m_registry = m_root / "registry";
        // A key is a folder in the registry tree and a value is a file in it, so the version lies
        // in the file "Version" below this folder.
        m_key = m_registry / "HKEY_CLASSES_ROOT/SOFTWARE/Harrik/Harrik USB Driver";
        m_log = m_root / "udevadm.log";
        ::setenv("HARRIK_REGISTRY_DIR", m_registry.c_str(), 1);
        ::setenv("HARRIK_UDEV_RULES_DIR", m_rules.c_str(), 1);
        ::setenv("HARRIK_UDEVADM", CENDRA_UDEVADM_STAND_IN, 1);
        ::setenv("CENDRA_UDEVADM_LOG", m_log.c_str(), 1);
        ::setenv("HARRIK_ELEVATE", "", 1);

        const std::optional<Platform::Resource> installer = Platform::FindResource("BIN", 105);
        ASSERT_TRUE(installer);
        ASSERT_EQ(0, Platform::WritePrivateFile(m_root.string(), kInstallerName,
                                                {installer->data, installer->size}, m_installer));
        // The bits are added to those the file already has, so the owner's rights stay as
        // WritePrivateFile set them.
        fs::permissions(m_installer,
                        fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec,
                        fs::perm_options::add);
        // An ordinary user must reach the installer to be refused by it.
        fs::permissions(m_root,
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    }
    void TearDown() override
    {
        // The environment belongs to the whole process; what stays set here would reach later
        // tests. CENDRA_UDEVADM_FAIL is set only by ExpectFailures, and unsetting a name that is
        // not set does no harm.
        for (const char* name : {"HARRIK_ELEVATE", "CENDRA_UDEVADM_LOG", "CENDRA_UDEVADM_FAIL",
                                 "HARRIK_UDEVADM", "HARRIK_UDEV_RULES_DIR", "HARRIK_REGISTRY_DIR"})
            ::unsetenv(name);
        fs::remove_all(m_root);
    }

    // A fresh rules folder and no registry tree, as on a machine where nothing is installed.
    void Fresh()
    {
        // The cases of one test share the fixture, so whatever the previous case installed and
        // logged has to go first. The registry folder is not made again: the installer must be
        // able to create the whole tree.
        fs::remove_all(m_rules);
        fs::remove_all(m_registry);
        fs::remove(m_log);
        fs::create_directory(m_rules);
    }

    void InstallOlder()
    {
        // Needs the rules folder that Fresh makes. Each temporary stream closes at the end of its
        // statement, so the text is on disk before the installer starts. The version 3.02_3 is one
        // revision below the one installed.
        std::ofstream(m_rules / kRuleName) << "# an older rule\n";
        fs::create_directories(m_key);
        std::ofstream(m_key / "Version") << "3.02_3\n";
    }

    // Runs the installer after the given words and answers its exit code and all it printed.
    int Run(const std::vector<std::string>& before, std::string& output)
    {
        // The words in front, such as unshare or setpriv, start the installer as their own
        // command, and it inherits this process's environment and umask. Error output is joined to
        // the normal output, and text is appended to output, so callers pass an empty string.
        std::string command;
        for (const std::string& word : before)
            command += Quoted(word) + " ";
        command += Quoted(m_installer) + " 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe)
        {
            // ASSERT macros return without a value and cannot be used in a function that answers
            // an int.
            ADD_FAILURE() << "cannot start the installer";
            return -1;
        }
        char chunk[256];
        while (std::size_t size = std::fread(chunk, 1, sizeof chunk, pipe))
            output.append(chunk, size);
        const int status = ::pclose(pipe);
        // An installer shell ended by a signal gives -1, which matches neither the 0 nor the 1
        // that the tests expect.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::vector<std::string> Calls() const { return ReadLines(m_log); }

    // The rule file and the version that a successful run leaves, and nothing beside them.
    void ExpectInstalled()
    {
        EXPECT_EQ(ReadText(m_rules / kRuleName), ReadText(CENDRA_UDEV_RULE))
            << "the rule that the installer carries is the repository's rule file";
        const auto rules = Tree(m_rules);
        // The map is sorted, so "." comes before the rule's name. Any further name, such as a
        // temporary file left behind, makes the lists differ.
        EXPECT_EQ((std::vector<std::string>{".", kRuleName}),
                  [&]
                  {
                      std::vector<std::string> names;
                      for (const auto& [name, what] : rules)
                          names.push_back(name);
                      return names;
                  }());
        EXPECT_EQ(0644u, static_cast<unsigned>(fs::status(m_rules / kRuleName).permissions()));

        std::string text;
        // Reading through the platform's registry code, not straight from the file, shows that the
        // installer's folder layout is the one that code looks for.
        ASSERT_EQ(0, Platform::ReadRegistryText(Platform::RegistryRoot::ClassesRoot, kDriverKey,
                                                "Version", text));
        EXPECT_EQ("3.02_4", text);
        // Ties the carried installer to the program: raising kRequiredDriverVersion without a
        // newer installer fails here.
        EXPECT_TRUE(CDriverVersion{wxString::FromUTF8(text)}.IsAtLeast(
            CDriverVersion(kRequiredDriverVersion)));
        std::vector<std::string> entries;
        for (const fs::directory_entry& entry : fs::directory_iterator(m_key))
            entries.push_back(entry.path().filename().string());
        EXPECT_EQ(std::vector<std::string>{"Version"}, entries);
        // symlink_status looks at the entry itself, so a link still standing at the value fails
        // even if it leads to a regular file.
        EXPECT_EQ(fs::file_type::regular, fs::symlink_status(m_key / "Version").type());
        EXPECT_EQ(0644u, static_cast<unsigned>(fs::status(m_key / "Version").permissions()));
        // Walks from the key up through HKEY_CLASSES_ROOT to the registry folder and stops before
        // m_root, whose own mode is 0711. The loop ends only because m_key lies below m_root.
        for (fs::path folder = m_key; folder != m_root; folder = folder.parent_path())
        {
            SCOPED_TRACE(folder.string());
            EXPECT_EQ(0755u, static_cast<unsigned>(fs::status(folder).permissions()));
        }
    }

    fs::path m_root;
    fs::path m_rules;
    fs::path m_registry;
    fs::path m_key;
    fs::path m_log;
    std::string m_installer;
};

std::string Call(const std::string& arguments, bool rule, bool version)
{
    return "udevadm: " + arguments + " (rule " + (rule ? "present" : "absent") + ", version " +
           (version ? "present" : "absent") + ")";
}

// With nothing installed, both calls must find the rule present and the version absent, which
// proves that the rule is written before udevadm runs and the version after. Where an older
// version or a link is there already, it is still present during the calls.
TEST_F(DriverInstallerTest, InstallsTheRuleReloadsUdevAndOnlyThenRecordsTheVersion)
{
    const fs::path outside = m_root / "outside";
    struct Case
    {
        const char* what;
        std::function<void()> before;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"nothing installed yet",
         [] {},
         {Call("control --reload", true, false), Call(kTrigger, true, false)}},
        {"an older rule and driver installed",
         [&] { InstallOlder(); },
         {Call("control --reload", true, true), Call(kTrigger, true, true)}},
        {"a link at the value",
         [&]
         {
             fs::create_directories(m_key);
             std::ofstream(outside) << "keep";
             // The installer has to replace the link, not write through it: the file it points to
             // must still say "keep" afterwards.
             fs::create_symlink(outside, m_key / "Version");
         },
         {Call("control --reload", true, true), Call(kTrigger, true, true)}},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.what);
        Fresh();
        test.before();
        // The updater reads the tree as an ordinary user, whatever umask the elevation brings.
        const mode_t saved = ::umask(077);
        std::string output;
        // The child inherits the umask, and it is put back before the next ASSERT, which could
        // leave the test and let 077 reach later tests.
        const int exitCode = Run(AsRoot(), output);
        ::umask(saved);
        ASSERT_EQ(0, exitCode) << output;
        // The whole output is compared, error output included, so an unexpected warning fails too.
        EXPECT_EQ("Harrik USB Driver 3.02_4 is installed.\n", output);
        EXPECT_EQ(test.calls, Calls());
        ExpectInstalled();
        if (fs::exists(outside))
        {
            EXPECT_EQ("keep", ReadText(outside));
        }
    }
}

// A case of a failing installer: how the run is set up and started, and what it must say.
struct FailureCase
{
    const char* what;
    std::function<void()> before;
    // A function, so that the words are made after before has run and the fixture's paths are set.
    std::function<std::vector<std::string>()> runner;
    // Null unsets the variable, so the failure asked for by one case does not carry over to the
    // next.
    const char* failingCall; // CENDRA_UDEVADM_FAIL
    const char* message;
    std::vector<std::string> calls;
};

class DriverInstallerFailureTest : public DriverInstallerTest
{
protected:
    // Whatever stops it, the installer leaves the rules folder and the registry tree as they
    // were, says why and exits 1.
    void ExpectFailures(const std::vector<FailureCase>& cases)
    {
        for (const FailureCase& test : cases)
        {
            SCOPED_TRACE(test.what);
            // The order counts: Fresh clears the last case, the variables get their usual values,
            // and only then may before change them, as the "udevadm missing" case does with
            // HARRIK_UDEVADM.
            Fresh();
            ::setenv("HARRIK_UDEVADM", CENDRA_UDEVADM_STAND_IN, 1);
            if (test.failingCall)
                ::setenv("CENDRA_UDEVADM_FAIL", test.failingCall, 1);
            else
                ::unsetenv("CENDRA_UDEVADM_FAIL");
            test.before();
            // Taken after before, so the state that the case prepared is what the installer has to
            // leave behind.
            const auto rulesBefore = Tree(m_rules);
            const auto registryBefore = Tree(m_registry);

            std::string output;
            EXPECT_EQ(1, Run(test.runner(), output));
            EXPECT_NE(std::string::npos, output.find("Harrik USB Driver setup: ")) << output;
            EXPECT_NE(std::string::npos, output.find(test.message)) << output;
            EXPECT_EQ(std::string::npos, output.find("is installed")) << output;
            EXPECT_EQ(rulesBefore, Tree(m_rules));
            EXPECT_EQ(registryBefore, Tree(m_registry));
            EXPECT_EQ(test.calls, Calls());
        }
    }
};

TEST_F(DriverInstallerFailureTest, FailsWithAMessageAndLeavesEverythingAsItWas)
{
    // The expected calls show the way back. When the reload fails, a second reload follows after
    // the rule is withdrawn, so it finds the rule absent, or present where an older one was
    // restored. A failing trigger is followed by such a reload too. The cases with no calls must
    // stop before udevadm is started.
    ExpectFailures({
        {"not root", [] {}, AsOrdinaryUser, nullptr, "must be run as root", {}},
        {"not root, an older driver installed",
         [&] { InstallOlder(); },
         AsOrdinaryUser,
         nullptr,
         "must be run as root",
         {}},
        {"udevadm missing",
         [&] { ::setenv("HARRIK_UDEVADM", (m_root / "no-udevadm").c_str(), 1); },
         AsRoot,
         nullptr,
         "was not found: install the udev package",
         {}},
        {"the reload fails",
         [] {},
         AsRoot,
         "control",
         "udev did not reload its rules",
         {Call("control --reload", true, false), Call("control --reload", false, false)}},
        {"the reload fails, an older driver installed",
         [&] { InstallOlder(); },
         AsRoot,
         "control",
         "udev did not reload its rules",
         {Call("control --reload", true, true), Call("control --reload", true, true)}},
        {"the trigger fails",
         [] {},
         AsRoot,
         "trigger",
         "udev did not apply the rule",
         {Call("control --reload", true, false), Call(kTrigger, true, false),
          Call("control --reload", false, false)}},
        {"no rules folder", [&] { fs::remove(m_rules); }, AsRoot, nullptr, "does not exist", {}},
        {"the registry root is a file",
         [&] { std::ofstream(m_registry) << "x"; },
         AsRoot,
         nullptr,
         "cannot create the registry key",
         {}},
        {"the value is a directory",
         [&] { fs::create_directories(m_key / "Version"); },
         AsRoot,
         nullptr,
         "is a directory, not a value",
         {}},
        {"the rule's place is a directory",
         [&] { fs::create_directory(m_rules / kRuleName); },
         AsRoot,
         nullptr,
         "is a directory, not a rule",
         {}},
    });
}

// Folders that not even root may write are made in a private mount namespace.
TEST_F(DriverInstallerFailureTest, FailsOnFoldersThatCannotBeWrittenAndLeavesThemAsTheyWere)
{
    // Without this check each case would fail on unshare's own message, not on the installer's.
    if (const std::string problem = MountNamespaceProblem(); !problem.empty())
        GTEST_SKIP() << "no private mount namespace here: " << problem;
    // A folder must exist before it can be bound read-only, so the registry cases create theirs in
    // before, and the runner builds its command afterwards. No calls are expected: the installer
    // has to find out that it cannot write before it involves udev.
    ExpectFailures({
        {"the rules folder cannot be written",
         [] {},
         [&] { return WithReadOnly(m_rules); },
         nullptr,
         "cannot write in the udev rules folder",
         {}},
        {"the rules folder cannot be written, an older driver installed",
         [&] { InstallOlder(); },
         [&] { return WithReadOnly(m_rules); },
         nullptr,
         "cannot write in the udev rules folder",
         {}},
        {"the registry tree cannot be written",
         [&] { fs::create_directory(m_registry); },
         [&] { return WithReadOnly(m_registry); },
         nullptr,
         "cannot create the registry key",
         {}},
        {"the registry key cannot be written",
         [&] { InstallOlder(); },
         [&] { return WithReadOnly(m_key); },
         nullptr,
         "cannot write in the registry key",
         {}},
    });
}

} // namespace
