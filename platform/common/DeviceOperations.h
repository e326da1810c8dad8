#pragma once

#include "platform/CompletionQueue.h"
#include "platform/DeviceHandle.h"

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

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
    // CDeviceHandle::ReadAsync. Never blocks. On Linux a read that ends at once (data was
    // waiting) has been handed to the completion queue's handler when it returns; on Windows the
    // completion port's thread hands it on.
    virtual int ReadAsync(std::span<std::uint8_t> buffer) = 0;
    // CDeviceHandle::WriteAsync. Never blocks; the data has been copied or sent when it returns.
    virtual int WriteAsync(std::span<const std::uint8_t> data) = 0;
    // CDeviceHandle::Result: blocks at most `wait`.
    virtual int Result(Transfer which, std::size_t& bytes, std::chrono::milliseconds wait) = 0;
    // CDeviceHandle::Cancel: ends what is outstanding; its completions are handed on as any
    // other's.
    virtual void Cancel() = 0;
    // CDeviceHandle::Close, and again from the handle's destructor: a call after the first does
    // nothing. Once it returns, no read's buffer is written and no completion is queued.
    virtual void Close() = 0;
    // CCompletionQueue::Associate, on the thread that owns the handle: 0, EINVAL, EBADF or (on
    // Windows) the system's error.
    virtual int Associate(std::shared_ptr<CCompletionQueue::Shared> queue, std::uintptr_t key) = 0;
};

// Opens the device at path with the backend of this platform that owns it: 0 and the operations
// that serve the handle, ENOENT when no backend owns the path, or the error of the backend's
// open. Each platform defines it with its table of backends.
int OpenDeviceOperations(const std::string& path, DeviceAccess access,
                         std::shared_ptr<CDeviceHandle::IOperations>& operations);

// What OpenDeviceOperations does with a platform's table: the first backend that owns the path
// opens it.
template <typename Backend>
int OpenWithOwner(std::span<const Backend* const> backends, const std::string& path,
                  DeviceAccess access, std::shared_ptr<CDeviceHandle::IOperations>& operations)
{
    for (const Backend* backend : backends)
    {
        if (backend->Owns(path))
        {
            return backend->Open(path, access, operations);
        }
    }
    return ENOENT;
}

} // namespace Platform
