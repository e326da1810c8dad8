#pragma once

#include "platform/CompletionQueue.h"
#include "platform/DeviceHandle.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace Platform
{

// What a device handle's members and CCompletionQueue::Associate call, one entry each: the
// backend that CDeviceHandle::Open chose from the path serves every call, and the handle never
// asks which backend it is. Each entry is called with no lock of the handle held, on whichever
// thread called the handle (see DeviceHandle.h), and answers as the member it serves promises.
class CDeviceHandle::IOperations
{
public:
    virtual ~IOperations() = default;

    // CDeviceHandle::IoControl, with returned already 0. Blocks until the device answers, at most
    // the driver's time limit.
    virtual int IoControl(std::uint32_t code, std::span<const std::uint8_t> input,
                          std::span<std::uint8_t> output, std::size_t& returned) = 0;
    // CDeviceHandle::ReadAsync. Never blocks.
    virtual int ReadAsync(std::span<std::uint8_t> buffer) = 0;
    // CDeviceHandle::WriteAsync. Never blocks; the data has been copied when it returns.
    virtual int WriteAsync(std::span<const std::uint8_t> data) = 0;
    // CDeviceHandle::Result: blocks at most `wait`.
    virtual int Result(Transfer which, std::size_t& bytes, std::chrono::milliseconds wait) = 0;
    // CDeviceHandle::Cancel: ends what is outstanding; the completion port hands the ends on.
    virtual void Cancel() = 0;
    // CDeviceHandle::Close, and again from the handle's destructor: a call after the first does
    // nothing. Once it returns, no read's buffer is written and no completion is queued.
    virtual void Close() = 0;
    // CCompletionQueue::Associate, on the thread that owns the handle: 0, EINVAL, EBADF or the
    // system's error.
    virtual int Associate(std::shared_ptr<CCompletionQueue::Shared> queue, std::uintptr_t key) = 0;
};

} // namespace Platform
