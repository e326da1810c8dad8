/*
 * Queues a device's interrupt records and signals the registered eventfds about them. A
 * registration request is parsed and turned into a private duplicate of the caller's descriptor,
 * then stored under the caller's handle value, which unregistering matches later. Records leave
 * oldest first, and taking one does not reset the eventfds, so a signal may outlast the records
 * that caused it.
 */
#include "platform/linux/EventPipe.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace Platform::Linux
{

namespace
{

bool IsEventDescriptor(int fd)
{
    char link[64];
    char target[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink adds no terminator, so one byte is kept back for it. The wanted text has 20
    // characters; a longer link cut off at 31 still compares unequal.
    const ssize_t size = ::readlink(link, target, sizeof target - 1);
    if (size < 0)
    {
        return false;
    }
    target[size] = '\0';
    return std::strcmp(target, "anon_inode:[eventfd]") == 0;
}

} // namespace

int CEventPipe::ParseHandle(std::span<const std::uint8_t> input, std::uintptr_t& handle)
{
    std::uint64_t value = 0;
    if (input.size() != 4 && input.size() != 8)
    {
        return EINVAL;
    }
    // Little-endian, as the handle's bytes lie in memory: a 4-byte one fills the low half.
    std::memcpy(&value, input.data(), input.size());
    handle = static_cast<std::uintptr_t>(value);
    // Can differ only where uintptr_t is narrower than 8 bytes: with 32 bits, 0x100000005 would be
    // cut to 5 and name another descriptor.
    return value == handle ? 0 : EINVAL;
}

int CEventPipe::PrepareRegistration(std::span<const std::uint8_t> input, std::uintptr_t& handle,
                                    CUniqueFd& event)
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
    CUniqueFd own(::fcntl(static_cast<int>(handle), F_DUPFD_CLOEXEC, 3));
    if (!own)
    {
        return EBADF;
    }
    // Tested on the duplicate rather than the caller's number, so the descriptor checked is the
    // one kept.
    if (!IsEventDescriptor(own.Get()))
    {
        return EINVAL;
    }
    event = std::move(own);
    return 0;
}

void CEventPipe::Register(std::uintptr_t handle, CUniqueFd event)
{
    std::erase_if(m_registered, [handle](const Registration& r) { return r.handle == handle; });
    m_registered.push_back(Registration{handle, std::move(event)});
    if (!m_records.empty())
    {
        SignalAll();
    }
}

int CEventPipe::Unregister(std::uintptr_t handle)
{
    return std::erase_if(m_registered,
                         [handle](const Registration& r) { return r.handle == handle; }) != 0
               ? 0
               : EINVAL;
}

void CEventPipe::Push(std::span<const std::uint8_t, kRecordSize> record)
{
    // Room is made before adding, so the queue stays within 1024: the 1025th unread record pushes
    // out the first.
    if (m_records.size() == kMaxRecords)
    {
        m_records.pop_front();
    }
    Record copy;
    std::copy(record.begin(), record.end(), copy.begin());
    m_records.push_back(copy);
    SignalAll();
}

std::size_t CEventPipe::Pop(std::span<std::uint8_t> output)
{
    if (m_records.empty())
    {
        return 0;
    }
    // Writes kRecordSize bytes without looking at the size of output; CHandleCore::ReadEventRecord
    // refuses shorter buffers beforehand.
    std::copy(m_records.front().begin(), m_records.front().end(), output.begin());
    m_records.pop_front();
    return kRecordSize;
}

void CEventPipe::Clear()
{
    m_records.clear();
    m_registered.clear();
}

void CEventPipe::SignalAll() const
{
    const std::uint64_t one = 1;
    for (const Registration& registration : m_registered)
    {
        // An eventfd write only fails when its counter would overflow, which leaves it signalled.
        [[maybe_unused]] ssize_t written = ::write(registration.event.Get(), &one, sizeof one);
    }
}

} // namespace Platform::Linux
