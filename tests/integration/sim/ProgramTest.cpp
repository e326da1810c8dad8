/*
 * Runs the simulator as a separate program and judges it from outside, by its standard output,
 * exit code, reaction to signals and device nodes. CChild starts the process and gathers what it
 * prints in output, which WaitForLine searches and Finish completes before it collects the exit
 * code. The tests that send signals first wait for the line announcing the node, since its path is
 * taken from there. ProgramTest gives each test a temporary folder for nodes and flash.
 */
#include "tests/integration/sim/SimTestSupport.h"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace SimTest
{
namespace
{

// cendra-sim as a child process, its standard output read through a pipe.
class CChild
{
public:
    explicit CChild(std::vector<std::string> args)
    {
        // The program name goes in before any pointer is taken, because inserting moves the
        // strings and would leave argv pointing at old buffers.
        args.insert(args.begin(), CENDRA_SIM_PROGRAM);
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        int out[2];
        // O_CLOEXEC keeps both pipe ends from staying open in the child. The copy that dup2 makes
        // on its standard output does not carry the flag and survives the exec.
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        // posix_spawn returns an error number and may leave the pid undefined on failure, so it is
        // set back to -1 for Started and the destructor.
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        // The parent's write end has to be closed as well: while it is open, read sees no end of
        // file and Finish would sit out its patience.
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        m_out = out[0];
    }
    ~CChild()
    {
        // Reached with a live child when an ASSERT left the test early. After Finish the pid is
        // -1, which must not reach kill, as it would address every process the caller may signal.
        if (m_pid > 0)
        {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0)
            ::close(m_out);
    }

    bool Started() const { return m_pid > 0; }

    // Reads until a line with part in it has come (answered in line), the output ends or the
    // patience runs out; earlier lines with part in it are passed over.
    bool WaitForLine(std::string_view part, std::string* line = nullptr, std::size_t earlier = 0)
    {
        // One deadline covers the whole call, however many reads it takes.
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        for (;;)
        {
            // Every round searches output from its beginning, so lines read by earlier calls match
            // too. A last line without its newline is not looked at until the rest has come.
            std::size_t seen = 0;
            for (std::size_t start = 0, end; (end = output.find('\n', start)) != std::string::npos;
                 start = end + 1)
            {
                const std::string found = output.substr(start, end - start);
                // Only matching lines are counted. With earlier = 1 the first match compares 0
                // with 1 and is passed over, the second compares 1 with 1 and is answered.
                if (found.find(part) != std::string::npos && seen++ == earlier)
                {
                    if (line != nullptr)
                        *line = found;
                    return true;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !ReadMore(static_cast<int>(left.count())))
                return false;
        }
    }

    // Call only after Started has answered true and before Finish, while m_pid names a real child.
    void Signal(int signal) { ::kill(m_pid, signal); }

    // Sends signal (if any), reads the rest of the output and answers the exit code, or -1 when
    // the child did not exit normally.
    int Finish(int signal = 0)
    {
        if (signal != 0)
            ::kill(m_pid, signal);
        // The pipe is drained before waiting, since a child blocked on a full pipe could not exit.
        // The patience starts anew with each read.
        while (ReadMore(static_cast<int>(kPatience.count())))
        {
        }
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        // The child is reaped and its number may be reused, so the destructor must not signal it.
        m_pid = -1;
        // Death by a signal gives -1, so a 0 after SIGTERM shows that the program caught it and
        // exited by itself.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string output;

private:
    // Answers false alike for a timeout, the end of the output and an error; the callers stop
    // reading in each case.
    bool ReadMore(int milliseconds)
    {
        pollfd ready{m_out, POLLIN, 0};
        if (::poll(&ready, 1, milliseconds) <= 0)
            return false;
        char buffer[4096];
        const ssize_t n = ::read(m_out, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        output.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    pid_t m_pid = -1;
    int m_out = -1;
};

class ProgramTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name into this array, so it cannot be a string literal.
        char made[] = "/tmp/cendra-simp-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(made));
        folder = made;
    }
    // A CChild local to the test body is destroyed before this runs, so its process is gone before
    // the folder is removed.
    void TearDown() override { std::filesystem::remove_all(folder); }

    std::string folder;
};

TEST_F(ProgramTest, HelpListsEveryOption)
{
    CChild child({"--help"});
    ASSERT_TRUE(child.Started());
    EXPECT_EQ(0, child.Finish());
    // "--fail " has a trailing space because "--fail" would also be found in "--fail-erase" and
    // "--fail-write".
    for (const char* option : {"--dir",
                               "--serial",
                               "--product-type",
                               "--role",
                               "--hw-version",
                               "--frame-size",
                               "--legacy-driver",
                               "--image",
                               "--unknown",
                               "--restart-delay",
                               "--it-version",
                               "--no-it",
                               "--display-version",
                               "--no-display",
                               "--progress-only",
                               "--flash",
                               "--sectors",
                               "--busy",
                               "--fail-erase",
                               "--fail ",
                               "--no-reply",
                               "--bad-crc",
                               "--bad-length",
                               "--unexpected",
                               "--no-return",
                               "--erase-delay",
                               "--fail-write",
                               "--short-answer",
                               "--usb",
                               "--udev-rules",
                               "--busy-from",
                               "--never-confirm",
                               "--flood",
                               "--silent-display",
                               "--wrong-version",
                               "SIGUSR1",
                               "SIGUSR2"})
    {
        EXPECT_NE(std::string::npos, child.output.find(option)) << option;
    }
}

TEST_F(ProgramTest, RefusesAnUnknownOption)
{
    CChild child({"--fast"});
    ASSERT_TRUE(child.Started());
    EXPECT_EQ(2, child.Finish());
    // Only standard output is piped, so this says nothing of what goes to standard error.
    EXPECT_EQ("", child.output);
}

// Serves its node until a signal ends it, prints each request, and removes the node on its way.
TEST_F(ProgramTest, RunsUntilASignalAndRemovesItsNode)
{
    for (const int signal : {SIGTERM, SIGINT})
    {
        SCOPED_TRACE(signal);
        CChild child({"--dir", folder + "/usb", "--flash", folder + "/flash", "--serial", "PROG",
                      "--seed", "compact"});
        ASSERT_TRUE(child.Started());
        std::string up;
        ASSERT_TRUE(child.WaitForLine("up: ", &up));
        const std::size_t from = up.find(folder);
        const std::size_t to = up.find(", running");
        ASSERT_NE(std::string::npos, from);
        const std::string path = up.substr(from, to - from);
        EXPECT_TRUE(std::filesystem::path(path).filename().string().starts_with("PROG."));
        {
            // The scope closes the client's handle before the child is told to end.
            CClient client;
            ASSERT_EQ(0, client.Open(path));
            Tarn::Protocol::Ctrl::CQryVersionSpec query(&client.ctrl);
            ASSERT_EQ(0, client.Ask(query));
        }
        // The answer can reach the client before the printed line is read, so the line is waited
        // for.
        EXPECT_TRUE(child.WaitForLine(
            "ctrl CQryVersionSpec image=0 (OS) -> CRpyVersionSpec status=0 version=97 build=5"));
        EXPECT_EQ(0, child.Finish(signal));
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_NE(std::string::npos, child.output.find("unplugged"));
    }
}

// The device node of an "up: NODE, ..." line.
std::string NodeOf(const std::string& up)
{
    // Skips the four characters of "up: ". In "up: /d/N, running" the comma is at 8, so 8 - 4 = 4
    // characters are taken: "/d/N".
    return up.substr(4, up.find(", ") - 4);
}

// The instrument came back on a node of its own, the one it left gone.
void ExpectFreshNode(const std::string& firstUp, const std::string& secondUp)
{
    EXPECT_NE(NodeOf(firstUp), NodeOf(secondUp));
    EXPECT_FALSE(std::filesystem::exists(NodeOf(firstUp)));
    EXPECT_TRUE(std::filesystem::exists(NodeOf(secondUp)));
}

// SIGUSR1 power-cycles it: the node goes, a fresh one comes, and it runs the OS of its flash.
TEST_F(ProgramTest, PowerCyclesOnSigusr1)
{
    // Image 4 differs from the OS seeded in the flash, so the image named after the cycle shows
    // which one was started.
    CChild child({"--dir", folder + "/usb", "--flash", folder + "/flash", "--serial", "CYCLE",
                  "--seed", "compact", "--image", "4", "--restart-delay", "0"});
    ASSERT_TRUE(child.Started());
    std::string first;
    ASSERT_TRUE(child.WaitForLine("running the Update image", &first));
    child.Signal(SIGUSR1);
    ASSERT_TRUE(child.WaitForLine("power cycle: away for 0 ms"));
    std::string second;
    ASSERT_TRUE(child.WaitForLine("running the OS image", &second));
    ExpectFreshNode(first, second);
    // Opening the new node shows that it can be used, beyond its file being there.
    CClient client;
    ASSERT_EQ(0, client.Open(NodeOf(second)));
    client.Close();
    EXPECT_EQ(0, child.Finish(SIGTERM));
    EXPECT_FALSE(std::filesystem::exists(NodeOf(second)));
}

// SIGUSR2 pulls the cable and plugs it in again at once: a fresh node, running the start image
// again, not the OS that a power cycle would bring up.
TEST_F(ProgramTest, ReplugsOnSigusr2IntoItsStartImage)
{
    // The long restart delay makes the "0 ms" below meaningful: a re-plug does not use it.
    CChild child({"--dir", folder + "/usb", "--flash", folder + "/flash", "--serial", "REPLUG",
                  "--seed", "compact", "--image", "4", "--restart-delay", "5000"});
    ASSERT_TRUE(child.Started());
    std::string first;
    ASSERT_TRUE(child.WaitForLine("running the Update image", &first));
    child.Signal(SIGUSR2);
    ASSERT_TRUE(child.WaitForLine("re-plug: away for 0 ms"));
    std::string second;
    // The first start's line is still in output with the same text, so one match is skipped to get
    // the second start.
    ASSERT_TRUE(child.WaitForLine("running the Update image", &second, 1));
    EXPECT_EQ(std::string::npos, child.output.find("running the OS image"));
    ExpectFreshNode(first, second);
    EXPECT_EQ(0, child.Finish(SIGTERM));
}

} // namespace
} // namespace SimTest
