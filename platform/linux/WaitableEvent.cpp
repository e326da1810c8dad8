/*
 * Builds events on eventfd counters: a nonzero counter is the signalled state, Set adds one to it,
 * and a read takes it back to zero. WaitForAny polls the descriptors of several events at once
 * and, unless the event it answers resets manually, consumes that event's signal by the same kind
 * of read.
 */
#include "platform/WaitableEvent.h"

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace Platform
{

CWaitableEvent::CWaitableEvent(EventReset reset, bool signalled) : m_reset(reset)
{
    // Non-blocking, so that a waiter that loses the race for an auto-reset signal goes back to
    // waiting instead of blocking in read.
    const int fd = ::eventfd(signalled ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
    {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    m_native = fd;
}

CWaitableEvent::~CWaitableEvent()
{
    ::close(static_cast<int>(m_native));
}

void CWaitableEvent::Set()
{
    const std::uint64_t one = 1;
    // Several signals before a wait add up in the counter, but one read clears them all, so they
    // release a single auto-reset waiter.
    while (::write(static_cast<int>(m_native), &one, sizeof one) < 0 && errno == EINTR)
    {
    }
}

void CWaitableEvent::Reset()
{
    std::uint64_t count;
    // On an unsignalled event the read fails with EAGAIN, which ends the loop.
    while (::read(static_cast<int>(m_native), &count, sizeof count) < 0 && errno == EINTR)
    {
    }
}

std::uintptr_t CWaitableEvent::Handle() const
{
    return static_cast<std::uintptr_t>(m_native);
}

int WaitForAny(std::span<CWaitableEvent* const> events, std::size_t& index)
{
    // With nothing to watch, the poll without a timeout would never return.
    if (events.empty())
    {
        return EINVAL;
    }
    std::vector<pollfd> watched(events.size());
    for (std::size_t i = 0; i < events.size(); ++i)
    {
        watched[i] = pollfd{static_cast<int>(events[i]->m_native), POLLIN, 0};
    }
    for (;;)
    {
        if (::poll(watched.data(), watched.size(), -1) < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return errno;
        }
        // The lowest index wins when several events are ready; the others keep their signals for a
        // later call.
        for (std::size_t i = 0; i < watched.size(); ++i)
        {
            if (watched[i].revents & (POLLERR | POLLNVAL))
            {
                return EBADF;
            }
            if (!(watched[i].revents & POLLIN))
            {
                continue;
            }
            if (events[i]->m_reset == EventReset::Manual)
            {
                index = i;
                return 0;
            }
            std::uint64_t count;
            if (::read(watched[i].fd, &count, sizeof count) == sizeof count)
            {
                index = i;
                return 0;
            }
            // Another waiter took the signal first.
        }
    }
}

} // namespace Platform
