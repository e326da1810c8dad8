#include "tools/sim/SimInstrument.h"
#include "tools/sim/SimOptions.h"
#include "tools/sim/UsbFrontEnd.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <pthread.h>
#include <stdexcept>

int main(int argc, char** argv)
{
    Sim::CommandLine commandLine;
    if (const std::optional<int> status = Sim::ReadCommandLine(argc, argv, commandLine))
        return *status;
    if (!commandLine.deviceDirectory.empty())
        ::setenv("HARRIK_USB_DIR", commandLine.deviceDirectory.c_str(), 1);

    // Blocked before any thread starts, so that every thread inherits the mask and the signals
    // reach only the wait below, which then unplugs the instrument and removes its node, re-plugs
    // it or power-cycles it.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A reader of our output that goes away must not end us before the node is removed.
    std::signal(SIGPIPE, SIG_IGN);

    // The emulated bus exists before anything in this process could look for USB devices.
    std::unique_ptr<Sim::CUsbFrontEnd> usb;
    if (commandLine.usb)
    {
        try
        {
            usb = std::make_unique<Sim::CUsbFrontEnd>(commandLine.options,
                                                      [](const std::string& line)
                                                      {
                                                          const std::string text = line + "\n";
                                                          std::fwrite(text.data(), 1, text.size(),
                                                                      stdout);
                                                          std::fflush(stdout);
                                                      });
        }
        catch (const std::runtime_error& error)
        {
            std::cerr << "cendra-sim: --usb: " << error.what() << "\n";
            return 1;
        }
        if (usb->Start() != 0)
            return 1;
    }
    Sim::CSimInstrument instrument(commandLine.options);
    if (instrument.Start() != 0)
        return 1;
    int received = 0;
    // SIGUSR1 power-cycles the instrument; SIGUSR2 pulls the cable and plugs it in again, so that
    // it starts anew on its flash.
    while (sigwait(&signals, &received) == 0 && (received == SIGUSR1 || received == SIGUSR2))
    {
        if ((received == SIGUSR1 ? instrument.PowerCycle() : instrument.Replug()) != 0)
            return 1;
    }
    instrument.Stop();
    usb.reset();
    return 0;
}
