#include "tools/sim/SimInstrument.h"
#include "tools/sim/SimOptions.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <pthread.h>

int main(int argc, char** argv)
{
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    Sim::CommandLine commandLine;
    std::string error;
    if (!Sim::ParseCommandLine(args, commandLine, error))
    {
        std::cerr << "cendra-sim: " << error << "\n(cendra-sim --help lists the options)\n";
        return 2;
    }
    if (commandLine.help)
    {
        std::cout << Sim::Usage();
        return 0;
    }
    if (!commandLine.deviceDirectory.empty())
        ::setenv("HARRIK_USB_DIR", commandLine.deviceDirectory.c_str(), 1);

    // Blocked before any thread starts, so that every thread inherits the mask and the signals
    // reach only the wait below, which then unplugs the instrument and removes its node, or
    // power-cycles it.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A reader of our output that goes away must not end us before the node is removed.
    std::signal(SIGPIPE, SIG_IGN);

    Sim::CSimInstrument instrument(commandLine.options);
    if (instrument.Start() != 0)
        return 1;
    int received = 0;
    while (sigwait(&signals, &received) == 0 && received == SIGUSR1)
    {
        if (instrument.PowerCycle() != 0)
            return 1;
    }
    instrument.Stop();
    return 0;
}
