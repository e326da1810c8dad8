/*
 * Runs the simulated instrument as a console program until a quit command, a console event or a
 * failed start, power cycle or replug ends it. A reader thread queues the lines of standard input
 * and signals an event; the main thread waits for that event or the stop event and carries out the
 * commands, so that the instrument is called from the main thread alone.
 */
#include "platform/windows/Text.h"
#include "tools/sim/SimInstrument.h"
#include "tools/sim/SimOptions.h"

#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <windows.h>

namespace
{

// Set by a console event (Ctrl+C, Ctrl+Break, the console closing): the instrument leaves.
HANDLE g_stop = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD)
{
    ::SetEvent(g_stop);
    // For Ctrl+C, TRUE keeps the default handler from ending the process, which lets main get as
    // far as Stop().
    return TRUE;
}

// The commands read from standard input, one a line, by a thread of their own: its read blocks,
// and a console event must end the wait as well.
class CCommands
{
public:
    // Auto-reset: three lines queued before the main thread wakes may leave a single signal, so
    // whoever waits must call Take() until it answers false.
    CCommands() : m_ready(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

    void StartReading()
    {
        std::thread(
            [this]
            {
                std::string line;
                // End of input ends this thread only; the instrument runs on until a console
                // event.
                while (std::getline(std::cin, line))
                {
                    if (!line.empty() && line.back() == '\r')
                        line.pop_back();
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_lines.push_back(line);
                    ::SetEvent(m_ready);
                }
            })
            .detach();
    }

    HANDLE Ready() const { return m_ready; }

    bool Take(std::string& line)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_lines.empty())
            return false;
        line = std::move(m_lines.front());
        m_lines.pop_front();
        return true;
    }

private:
    HANDLE m_ready;
    std::mutex m_mutex;
    std::deque<std::string> m_lines;
};

} // namespace

int main(int argc, char** argv)
{
    Sim::CommandLine commandLine;
    if (const std::optional<int> status = Sim::ReadCommandLine(argc, argv, commandLine))
        return *status;
    if (commandLine.usb)
    {
        std::cerr << "cendra-sim: --usb: an emulated USB bus exists on Linux only\n";
        return 2;
    }
    if (!commandLine.deviceDirectory.empty())
        ::SetEnvironmentVariableW(L"HARRIK_USB_DIR",
                                  Platform::Windows::Widen(commandLine.deviceDirectory).c_str());
    // Made before the handler that sets it is registered.
    g_stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    CCommands commands;

    Sim::CSimInstrument instrument(commandLine.options);
    if (instrument.Start() != 0)
        return 1;
    commands.StartReading();
    const HANDLE watched[] = {g_stop, commands.Ready()};
    for (;;)
    {
        // With both events signalled the lower index is reported, so a stop goes before waiting
        // commands; a failed wait ends the loop too.
        if (::WaitForMultipleObjects(2, watched, FALSE, INFINITE) != WAIT_OBJECT_0 + 1)
            break;
        std::string line;
        bool quit = false;
        while (!quit && commands.Take(line))
        {
            if (line == "power-cycle" || line == "replug")
            {
                if ((line == "power-cycle" ? instrument.PowerCycle() : instrument.Replug()) != 0)
                    return 1;
            }
            else if (line == "quit")
                quit = true;
            else if (!line.empty())
                std::cerr << "cendra-sim: unknown command \"" << line
                          << "\" (power-cycle, replug, quit)\n";
        }
        if (quit)
            break;
    }
    instrument.Stop();
    return 0;
}
