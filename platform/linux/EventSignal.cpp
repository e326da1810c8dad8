#include "platform/common/EventPipe.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace Platform
{

namespace
{

bool IsEventDescriptor(int fd)
{
    char link[64];
    char target[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t size = ::readlink(link, target, sizeof target - 1);
    if (size < 0)
    {
        return false;
    }
    target[size] = '\0';
    return std::strcmp(target, "anon_inode:[eventfd]") == 0;
}

} // namespace

int CEventPipe::PrepareRegistration(std::span<const std::uint8_t> input, std::uintptr_t& handle,
                                    CReference& event)
{
    if (const int error = ParseHandle(input, handle))
    {
        return error;
    }
    if (handle > static_cast<std::uintptr_t>(INT_MAX))
    {
        return EBADF;
    }
    // Our own reference to the event, so that signalling never reaches a descriptor that was
    // closed and reused.
    CReference own(::fcntl(static_cast<int>(handle), F_DUPFD_CLOEXEC, 3));
    if (!own)
    {
        return EBADF;
    }
    if (!IsEventDescriptor(own.Get()))
    {
        return EINVAL;
    }
    event = std::move(own);
    return 0;
}

void CEventPipe::Signal(const CReference& event)
{
    const std::uint64_t one = 1;
    // An eventfd write only fails when its counter would overflow, which leaves it signalled.
    [[maybe_unused]] ssize_t written = ::write(event.Get(), &one, sizeof one);
}

} // namespace Platform
