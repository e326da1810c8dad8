/*
 * Turns SIGINT into calls of a callback on an ordinary thread. The signal handler writes one byte
 * to a pipe; a reader thread blocks on the other end and runs the callback for each press it
 * reads. The destructor ends that thread with a different byte through the same pipe. The write
 * end is published in a process-wide variable, because the handler is given no context of its own.
 */
#include "platform/ConsoleInterrupt.h"

#include "platform/linux/UniqueFd.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace Platform
{

namespace
{

constexpr char kPressed = 'i';
constexpr char kStop = 'q';

// The pipe's write end, for the handler: a write is all that a signal handler may safely do here.
std::atomic<int> g_writeEnd{-1};

void OnSignal(int)
{
    // The write may change errno, which the interrupted code could be about to read.
    const int saved = errno;
    const int fd = g_writeEnd.load();
    if (fd >= 0)
    {
        const char byte = kPressed;
        // A full pipe already holds presses enough.
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = saved;
}

} // namespace

struct CConsoleInterrupt::Impl
{
    Linux::CUniqueFd readEnd;
    Linux::CUniqueFd writeEnd;
    struct sigaction previous = {};
    // True only once the handler is installed and its predecessor saved; otherwise the destructor
    // has nothing to restore or join.
    bool active = false;
    std::thread reader;
};

CConsoleInterrupt::CConsoleInterrupt(std::function<void()> onInterrupt)
    : m_impl(std::make_unique<Impl>())
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
    {
        return;
    }
    m_impl->readEnd.Reset(fds[0]);
    m_impl->writeEnd.Reset(fds[1]);
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    // Published before sigaction, so that the very first signal already finds the pipe.
    g_writeEnd = fds[1];
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &action, &m_impl->previous) != 0)
    {
        g_writeEnd = -1;
        return;
    }
    m_impl->active = true;
    m_impl->reader = std::thread(
        [fd = fds[0], onInterrupt = std::move(onInterrupt)]
        {
            char byte = 0;
            for (;;)
            {
                const ssize_t got = ::read(fd, &byte, 1);
                if (got < 0 && errno == EINTR)
                {
                    continue;
                }
                // End of file, a read error other than EINTR, or the stop byte ends the thread.
                if (got != 1 || byte == kStop)
                {
                    return;
                }
                onInterrupt();
            }
        });
}

CConsoleInterrupt::~CConsoleInterrupt()
{
    if (!m_impl->active)
    {
        return;
    }
    ::sigaction(SIGINT, &m_impl->previous, nullptr);
    g_writeEnd = -1;
    // Blocking again, so that the stop cannot be lost behind presses that filled the pipe.
    ::fcntl(m_impl->writeEnd.Get(), F_SETFL, 0);
    // The pipe keeps its order, so presses already queued still reach the callback before the stop
    // is read, and the join waits for them.
    const char byte = kStop;
    while (::write(m_impl->writeEnd.Get(), &byte, 1) < 0 && errno == EINTR)
    {
    }
    m_impl->reader.join();
}

bool CConsoleInterrupt::IsActive() const
{
    return m_impl->active;
}

} // namespace Platform
