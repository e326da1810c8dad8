#pragma once

#include "platform/DeviceHandle.h"
#ifdef _WIN32
#include "platform/windows/Owned.h"
#else
#include "platform/linux/UniqueFd.h"
#endif

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace Platform
{

// The host side of a device handle's event pipe, the same for every backend: the interrupt
// records queued since the handle opened (the oldest dropped beyond kMaxRecords) and the events
// registered to be signalled when one arrives. Not thread-safe: the handle's own lock guards it.
class CEventPipe
{
public:
    static constexpr std::size_t kRecordSize = DriverControl::kEventRecordSize;
    static constexpr std::size_t kMaxRecords = 1024;
    using Record = std::array<std::uint8_t, kRecordSize>;
    // Our own reference to a registered event: a descriptor of the eventfd on Linux, a handle of
    // the event on Windows.
#ifdef _WIN32
    using CReference = Windows::CUniqueHandle;
#else
    using CReference = Linux::CUniqueFd;
#endif

    // Checks the register request's input (an event handle of 4 or 8 bytes: an eventfd's
    // descriptor on Linux, an event's handle on Windows) and takes a reference of our own to it;
    // without any lock held. 0, EINVAL (no event) or EBADF (no handle). Each platform defines it.
    static int PrepareRegistration(std::span<const std::uint8_t> input, std::uintptr_t& handle,
                                   CReference& event);
    // The handle that an unregister request names: 0 or EINVAL.
    static int ParseHandle(std::span<const std::uint8_t> input, std::uintptr_t& handle);

    // Replaces an earlier registration of the same handle; signalled at once if records wait.
    void Register(std::uintptr_t handle, CReference event);
    // EINVAL when the handle was not registered.
    int Unregister(std::uintptr_t handle);
    // Queues a record and signals every registered event.
    void Push(std::span<const std::uint8_t, kRecordSize> record);
    // Copies the oldest record into output (at least kRecordSize bytes) and answers its size, or
    // 0 when none waits.
    std::size_t Pop(std::span<std::uint8_t> output);
    void Clear();

private:
    struct Registration
    {
        std::uintptr_t handle;
        CReference event;
    };

    void SignalAll() const;
    // Sets one registered event; each platform defines it.
    static void Signal(const CReference& event);

    std::deque<Record> m_records;
    std::vector<Registration> m_registered;
};

} // namespace Platform
