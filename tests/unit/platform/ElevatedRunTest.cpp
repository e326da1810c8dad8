/*
 * Runs a small shell script through RunElevatedAndWait and checks arguments, working folder, exit
 * code and errors. The launcher named by HARRIK_ELEVATE is another script that logs its arguments
 * and then becomes the program. Both scripts inherit RUN_LOG and write beside that path, and the
 * tests read those logs back afterwards.
 */
#include "platform/ElevatedRun.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace
{

using Platform::RunElevatedAndWait;

// A stand-in for the elevation that records how it was called, then runs the program.
constexpr const char* kLauncher = R"(#!/bin/sh
printf '%s\n' "$@" > "$RUN_LOG.launcher"
exec "$@"
)";

// The started program: records where and how it runs, then ends as its first argument says.
constexpr const char* kProgram = R"(#!/bin/sh
pwd > "$RUN_LOG.program"
printf '%s\n' "$@" >> "$RUN_LOG.program"
case "$1" in
  signal) kill -9 $$ ;;
  *) exit "$1" ;;
esac
)";

class ElevatedRunTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A writable array, because mkdtemp puts the real name in place of the X characters.
        char folder[] = "/tmp/cendra-run-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(folder));
        m_root = folder;
        m_launcher = m_root + "/launcher";
        m_program = m_root + "/program";
        WriteScript(m_launcher, kLauncher);
        WriteScript(m_program, kProgram);
        m_log = m_root + "/log";
        ::setenv("RUN_LOG", m_log.c_str(), 1);
        ::setenv("HARRIK_ELEVATE", m_launcher.c_str(), 1);
    }
    void TearDown() override
    {
        ::unsetenv("HARRIK_ELEVATE");
        ::unsetenv("RUN_LOG");
        std::filesystem::remove_all(m_root);
    }
    static void WriteScript(const std::string& path, const char* text)
    {
        // The temporary stream is closed at the end of this statement, so the script is complete
        // before it is made executable and run.
        std::ofstream(path) << text;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    // A log that was never written reads as an empty string.
    std::string Read(const std::string& suffix) const
    {
        std::ifstream file(m_log + suffix);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    std::string m_root;
    std::string m_launcher;
    std::string m_program;
    std::string m_log;
};

TEST_F(ElevatedRunTest, LauncherStartsTheProgramWithItsArgumentsAsTheyAre)
{
    // A shell that parsed these again would split, expand or execute them. The first one is the
    // exit code the program ends with.
    const std::vector<std::string> arguments = {"7", "two words", "; rm -rf /", "$HOME", "*"};
    int exitCode = -1;
    ASSERT_EQ(0, RunElevatedAndWait(m_program, arguments, m_root, exitCode));
    EXPECT_EQ(7, exitCode);
    // The launcher receives the program path as its first argument. The program's own log starts
    // with its working folder instead.
    EXPECT_EQ(m_program + "\n7\ntwo words\n; rm -rf /\n$HOME\n*\n", Read(".launcher"));
    EXPECT_EQ(m_root + "\n7\ntwo words\n; rm -rf /\n$HOME\n*\n", Read(".program"));
}

TEST_F(ElevatedRunTest, EmptyLauncherRunsTheProgramDirectly)
{
    ::setenv("HARRIK_ELEVATE", "", 1);
    int exitCode = -1;
    ASSERT_EQ(0, RunElevatedAndWait(m_program, {"0"}, "", exitCode));
    EXPECT_EQ(0, exitCode);
    EXPECT_FALSE(std::filesystem::exists(m_log + ".launcher"));
    // An empty folder argument leaves the program in the caller's current folder.
    EXPECT_EQ(std::filesystem::current_path().string() + "\n0\n", Read(".program"));
}

TEST_F(ElevatedRunTest, EndsAndFailuresAreReported)
{
    int exitCode = -1;
    ASSERT_EQ(0, RunElevatedAndWait(m_program, {"signal"}, "", exitCode));
    // A program ended by a signal is reported as 128 plus the signal number, here 137.
    EXPECT_EQ(128 + 9, exitCode);

    // A missing working folder and a missing launcher are both returned as an error number, apart
    // from the exit code.
    EXPECT_EQ(ENOENT, RunElevatedAndWait(m_program, {"0"}, m_root + "/missing", exitCode));
    ::setenv("HARRIK_ELEVATE", (m_root + "/no-launcher").c_str(), 1);
    EXPECT_EQ(ENOENT, RunElevatedAndWait(m_program, {"0"}, "", exitCode));
}

} // namespace
