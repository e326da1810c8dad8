#include "platform/common/HandleCore.h"

#ifdef _WIN32
#include "platform/windows/CompletionPort.h"
#else
#include "platform/linux/CompletionSink.h"
#endif

#include <cerrno>

namespace Platform
{

int CHandleCore::IoControl(std::uint32_t code, std::span<const std::uint8_t> input,
                           std::span<std::uint8_t> output, std::size_t& returned)
{
    switch (code)
    {
    // Served here, never sent to the device.
    case DriverControl::kRegisterEvent:
        return RegisterEvent(input);
    case DriverControl::kUnregisterEvent:
        return UnregisterEvent(input);
    case DriverControl::kReadEventData:
        return ReadEventRecord(output, returned);
    default:
        return Control(code, input, output, returned);
    }
}

int CHandleCore::Result(Transfer which, std::size_t& bytes, std::chrono::milliseconds wait)
{
    CLock lock(mutex);
    Operation& operation = which == Transfer::Read ? read : write;
    if (operation.pending && wait.count() > 0)
    {
        changed.wait_for(mutex, wait, [&operation] { return !operation.pending; });
    }
    if (operation.pending)
    {
        return EINPROGRESS;
    }
    if (!operation.done)
    {
        return EINVAL;
    }
    bytes = operation.bytes;
    return operation.error;
}

int CHandleCore::Associate(std::shared_ptr<CCompletionQueue::Shared> shared, std::uintptr_t with)
{
    CLock lock(mutex);
    if (closed)
    {
        return EBADF;
    }
    if (access != DeviceAccess::Data || queue)
    {
        return EINVAL;
    }
    queue = std::move(shared);
    key = with;
    return 0;
}

void CHandleCore::Cancel()
{
    std::shared_ptr<CCompletionQueue::Shared> ended;
    {
        CLock lock(mutex);
        if (!closed)
        {
            CancelLocked(ECANCELED);
            ended = queue;
        }
    }
    if (ended)
    {
        ended->Hand();
    }
}

int CHandleCore::RegisterEvent(std::span<const std::uint8_t> input)
{
    std::uintptr_t handle = 0;
    CEventPipe::CReference event;
    if (const int error = CEventPipe::PrepareRegistration(input, handle, event))
    {
        return error;
    }
    CLock lock(mutex);
    if (closed)
    {
        return EBADF;
    }
    events.Register(handle, std::move(event));
    return 0;
}

int CHandleCore::UnregisterEvent(std::span<const std::uint8_t> input)
{
    std::uintptr_t handle = 0;
    if (const int error = CEventPipe::ParseHandle(input, handle))
    {
        return error;
    }
    CLock lock(mutex);
    if (closed)
    {
        return EBADF;
    }
    return events.Unregister(handle);
}

int CHandleCore::ReadEventRecord(std::span<std::uint8_t> output, std::size_t& returned)
{
    if (output.size() < CEventPipe::kRecordSize)
    {
        return EINVAL;
    }
    CLock lock(mutex);
    if (closed)
    {
        return EBADF;
    }
    if (const std::size_t size = events.Pop(output))
    {
        returned = size;
    }
    return 0;
}

int CHandleCore::ReadRefused(std::span<std::uint8_t> buffer) const
{
    if (closed || access != DeviceAccess::Data)
    {
        return EBADF;
    }
    if (buffer.empty())
    {
        return EINVAL;
    }
    return read.pending ? EBUSY : 0;
}

int CHandleCore::WriteRefused(std::size_t size) const
{
    if (closed || access != DeviceAccess::Data)
    {
        return EBADF;
    }
    if (size > CDeviceHandle::kMaxWriteTransfer)
    {
        return EMSGSIZE;
    }
    if (write.pending)
    {
        return EBUSY;
    }
    return failure;
}

void CHandleCore::Begin(Operation& operation, std::span<std::uint8_t> buffer)
{
    operation.pending = true;
    operation.done = false;
    operation.buffer = buffer;
}

void CHandleCore::Complete(Operation& operation, CompletionKind kind, int error, std::size_t bytes)
{
    operation.pending = false;
    operation.done = true;
    operation.error = error;
    operation.bytes = bytes;
    operation.buffer = {};
    if (queue)
    {
        queue->Push(Completion{key, kind, error, bytes});
    }
    changed.notify_all();
}

} // namespace Platform
