#include "platform/ElevatedRun.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace Platform
{

namespace
{

// Owns what posix_spawn needs and releases it on every path.
struct SpawnSetup
{
    SpawnSetup()
    {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup()
    {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

} // namespace

int RunElevatedAndWait(const std::string& program, const std::vector<std::string>& arguments,
                       const std::string& workingFolder, int& exitCode)
{
    // HARRIK_ELEVATE names the launcher instead of pkexec; set but empty, there is none.
    std::vector<std::string> words;
    const char* launcher = std::getenv("HARRIK_ELEVATE");
    if (!launcher)
    {
        words.emplace_back("pkexec");
    }
    else if (*launcher)
    {
        words.emplace_back(launcher);
    }
    words.push_back(program);
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words)
    {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    SpawnSetup setup;
    if (!workingFolder.empty())
    {
        if (int error =
                ::posix_spawn_file_actions_addchdir_np(&setup.actions, workingFolder.c_str()))
        {
            return error;
        }
    }
    // The child starts with no signal blocked and SIGPIPE at its default, whatever this process
    // does with them.
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigmask(&setup.attributes, &none);
    ::posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    ::posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t child;
    if (int error = ::posix_spawnp(&child, argv[0], &setup.actions, &setup.attributes, argv.data(),
                                   environ))
    {
        return error;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
    {
        if (errno != EINTR)
        {
            return errno;
        }
    }
    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return 0;
}

} // namespace Platform
