#include "platform/ElevatedRun.h"

#include "Folders.h"
#include "HelperProcess.h"

#include <cerrno>
#include <fstream>
#include <sstream>

namespace
{

using Platform::RunElevatedAndWait;

std::vector<std::string> Lines(const std::wstring& path)
{
    std::ifstream file{std::filesystem::path(path)};
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
    {
        lines.push_back(line);
    }
    return lines;
}

// Under Wine every program runs elevated already, so "runas" starts it without asking: what
// can be seen is that it ran, where, with which arguments, and that the wait gives its exit code.
TEST(ElevatedRun, StartsTheProgramInTheFolderWithItsArgumentsAndWaitsForItsExitCode)
{
    const CScratchFolder scratch;
    const std::wstring record = scratch.Path() + L"\\record.txt";
    const std::vector<std::string> arguments = {
        "plain", "with space", "quote\"inside", "trailing\\", "back\\\\slashes\\\"quote", ""};
    std::vector<std::string> all = {Platform::Windows::Narrow(record), "7"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    all.insert(all.begin(), "record");
    int exitCode = -1;
    ASSERT_EQ(0, RunElevatedAndWait(Platform::Windows::Narrow(HelperPath()), all, scratch.Narrow(),
                                    exitCode));
    EXPECT_EQ(7, exitCode);
    std::vector<std::string> expected = {scratch.Narrow()};
    expected.insert(expected.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(expected, Lines(record));
}

TEST(ElevatedRun, AProgramThatIsNotThereIsNotStarted)
{
    const CScratchFolder scratch;
    int exitCode = -1;
    EXPECT_EQ(ENOENT, RunElevatedAndWait(scratch.Narrow() + "\\missing.exe", {}, "", exitCode));
    EXPECT_EQ(-1, exitCode);
}

} // namespace
