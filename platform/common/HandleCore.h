#pragma once

#include "platform/CompletionQueue.h"
#include "platform/DeviceHandle.h"
#include "platform/Locking.h"
#include "platform/common/DeviceOperations.h"
#include "platform/common/EventPipe.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace Platform
{

// What the backends of a device handle that serve the event pipe themselves (device-node
// connections on either platform, USB interfaces on Linux) keep and do alike: the state of the one
// read and the one write, the event pipe, the completion queue the handle is associated with, and
// the entries that only touch these (IoControl for the event-pipe controls, Result, Cancel,
// Associate). The backend writes the rest: the I/O controls that reach the device, reads, writes,
// Close, and how what is outstanding ends. Everything here is guarded by `mutex`; `changed` is
// signalled under it whenever a transfer or I/O control ends.
struct CHandleCore : CDeviceHandle::IOperations
{
    struct Operation
    {
        bool pending = false;
        bool done = false; // a transfer has ended and `error` / `bytes` tell how
        int error = 0;
        std::size_t bytes = 0;
        std::span<std::uint8_t> buffer{}; // reads: where the data goes
    };

    explicit CHandleCore(DeviceAccess access) : access(access) {}
    CHandleCore(const CHandleCore&) = delete;
    CHandleCore& operator=(const CHandleCore&) = delete;

    // Serves the event-pipe controls here and hands every other one to Control.
    int IoControl(std::uint32_t code, std::span<const std::uint8_t> input,
                  std::span<std::uint8_t> output, std::size_t& returned) final EXCLUDES(mutex);
    int Result(Transfer which, std::size_t& bytes, std::chrono::milliseconds wait) final
        EXCLUDES(mutex);
    int Associate(std::shared_ptr<CCompletionQueue::Shared> queue, std::uintptr_t key) final
        EXCLUDES(mutex);
    void Cancel() final EXCLUDES(mutex);

    // An I/O control that the device answers (from IoControl, with no lock held).
    virtual int Control(std::uint32_t code, std::span<const std::uint8_t> input,
                        std::span<std::uint8_t> output, std::size_t& returned) EXCLUDES(mutex) = 0;
    // Ends every outstanding transfer and I/O control with error (from Cancel, and from the
    // backend's Close and failures).
    virtual void CancelLocked(int error) REQUIRES(mutex) = 0;

    // Why a read into buffer cannot start, whatever else the backend knows: EBADF, EINVAL or
    // EBUSY; 0 when it may.
    int ReadRefused(std::span<std::uint8_t> buffer) const REQUIRES(mutex);
    // Why a write of size bytes cannot start: EBADF, EMSGSIZE, EBUSY or the failure; 0 when it may.
    int WriteRefused(std::size_t size) const REQUIRES(mutex);
    // Marks the operation outstanding; buffer is where a read puts its data.
    void Begin(Operation& operation, std::span<std::uint8_t> buffer) REQUIRES(mutex);
    // Ends the operation and queues its completion.
    void Complete(Operation& operation, CompletionKind kind, int error, std::size_t bytes)
        REQUIRES(mutex);

    const DeviceAccess access;
    mutable CMutex mutex;
    CCondition changed;
    bool closed GUARDED_BY(mutex) = false;
    int failure GUARDED_BY(mutex) = 0; // the device has gone (ENODEV) or broke the protocol
    Operation read GUARDED_BY(mutex);
    Operation write GUARDED_BY(mutex);
    CEventPipe events GUARDED_BY(mutex); // the interrupt records and the events registered
    std::shared_ptr<CCompletionQueue::Shared> queue GUARDED_BY(mutex);
    std::uintptr_t key GUARDED_BY(mutex) = 0;

private:
    // The event-pipe I/O controls (see CDeviceHandle).
    int RegisterEvent(std::span<const std::uint8_t> input) EXCLUDES(mutex);
    int UnregisterEvent(std::span<const std::uint8_t> input) EXCLUDES(mutex);
    int ReadEventRecord(std::span<std::uint8_t> output, std::size_t& returned) EXCLUDES(mutex);
};

} // namespace Platform
