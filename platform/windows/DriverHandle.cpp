#include "platform/windows/DriverHandle.h"

#include "platform/windows/Text.h"
#include "platform/windows/Win32Errors.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace Platform::Windows
{

namespace
{

// The driver's time limit for an I/O control, and for the end of what Cancel cancelled.
constexpr DWORD kControlLimitMs = 2000;

DWORD Milliseconds(std::chrono::milliseconds wait)
{
    return static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(
        wait.count(), 0, std::numeric_limits<DWORD>::max() - 1));
}

} // namespace

CDriverHandle::Operation::Operation(CompletionKind kind)
    : kind(kind), ended(::CreateEventW(nullptr, TRUE, FALSE, nullptr))
{
}

int CDriverHandle::Open(const std::string& path, DeviceAccess access,
                        std::shared_ptr<CDeviceHandle::IOperations>& operations)
{
    const bool data = access == DeviceAccess::Data;
    // No sharing: the driver keeps a device to one holder, and the system refuses a second open.
    CUniqueHandle file(::CreateFileW(Widen(path).c_str(),
                                     data ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ, 0, nullptr,
                                     OPEN_EXISTING, data ? FILE_FLAG_OVERLAPPED : 0, nullptr));
    if (!file)
    {
        return LastError();
    }
    auto handle = std::make_shared<CDriverHandle>(access, std::move(file));
    if (const int error = handle->Prepare())
    {
        handle->Close();
        return error;
    }
    operations = std::move(handle);
    return 0;
}

CDriverHandle::CDriverHandle(DeviceAccess access, CUniqueHandle file)
    : m_access(access), m_file(std::move(file))
{
}

int CDriverHandle::Prepare()
{
    CLock lock(m_mutex);
    if (!m_read.ended || !m_write.ended)
    {
        return ENOMEM;
    }
    if (m_access == DeviceAccess::Data)
    {
        m_writeBuffer = std::make_unique<std::uint8_t[]>(CDeviceHandle::kMaxWriteTransfer);
    }
    return 0;
}

int CDriverHandle::IoControl(std::uint32_t code, std::span<const std::uint8_t> input,
                             std::span<std::uint8_t> output, std::size_t& returned)
{
    {
        CLock lock(m_mutex);
        if (m_closed)
        {
            return EBADF;
        }
        ++m_activeControls;
    }
    const int error = Control(code, input, output, returned);
    {
        CLock lock(m_mutex);
        --m_activeControls;
    }
    m_controlsEnded.notify_all();
    return error;
}

int CDriverHandle::Control(std::uint32_t code, std::span<const std::uint8_t> input,
                           std::span<std::uint8_t> output, std::size_t& returned)
{
    constexpr std::size_t kLargest = std::numeric_limits<DWORD>::max();
    if (input.size() > kLargest || output.size() > kLargest)
    {
        return EINVAL;
    }
    // The system reads the input only; its declaration asks for a writable pointer.
    void* in = const_cast<std::uint8_t*>(input.data());
    const auto inSize = static_cast<DWORD>(input.size());
    const auto outSize = static_cast<DWORD>(output.size());
    DWORD bytes = 0;
    DWORD error = ERROR_SUCCESS;
    if (m_access == DeviceAccess::Query)
    {
        if (!::DeviceIoControl(m_file.Get(), code, in, inSize, output.data(), outSize, &bytes,
                               nullptr))
        {
            error = ::GetLastError();
        }
    }
    else
    {
        const CUniqueHandle ended(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!ended)
        {
            return LastError();
        }
        OVERLAPPED overlapped{};
        // The low bit keeps the end of an I/O control out of the completion port, which takes
        // the ends of reads and writes only.
        overlapped.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(ended.Get()) | 1);
        if (!::DeviceIoControl(m_file.Get(), code, in, inSize, output.data(), outSize, nullptr,
                               &overlapped))
        {
            error = ::GetLastError();
        }
        bool timedOut = false;
        if (error == ERROR_IO_PENDING)
        {
            if (::WaitForSingleObject(ended.Get(), kControlLimitMs) != WAIT_OBJECT_0)
            {
                timedOut = true;
                ::CancelIoEx(m_file.Get(), &overlapped);
                // The output and `overlapped` are the system's until the control has ended.
                ::WaitForSingleObject(ended.Get(), INFINITE);
            }
        }
        if (error == ERROR_SUCCESS || error == ERROR_IO_PENDING || error == ERROR_MORE_DATA)
        {
            error = ::GetOverlappedResult(m_file.Get(), &overlapped, &bytes, FALSE)
                        ? ERROR_SUCCESS
                        : ::GetLastError();
        }
        if (timedOut && error != ERROR_SUCCESS && error != ERROR_MORE_DATA)
        {
            return ETIMEDOUT;
        }
    }
    // A longer answer than the output holds is cut to it, as a shorter one is a success.
    if (error != ERROR_SUCCESS && error != ERROR_MORE_DATA)
    {
        return PortableError(error);
    }
    returned = std::min<std::size_t>(bytes, output.size());
    return 0;
}

bool CDriverHandle::Busy(const Operation& operation) const
{
    return (operation.inFlight && !HasOverlappedIoCompleted(&operation.overlapped)) ||
           (operation.awaitingPacket && m_queue->Running());
}

void CDriverHandle::Begin(Operation& operation)
{
    operation.overlapped = OVERLAPPED{};
    operation.overlapped.hEvent = operation.ended.Get();
    operation.inFlight = true;
    operation.awaitingPacket = static_cast<bool>(m_queue);
}

int CDriverHandle::Started(Operation& operation, BOOL started)
{
    const DWORD error = started ? ERROR_SUCCESS : ::GetLastError();
    // A read that finds a larger transfer waiting has ended at once, and its end is queued as any
    // other.
    if (error == ERROR_SUCCESS || error == ERROR_IO_PENDING || error == ERROR_MORE_DATA)
    {
        return 0;
    }
    operation.inFlight = false;
    operation.awaitingPacket = false;
    return PortableError(error);
}

int CDriverHandle::ReadAsync(std::span<std::uint8_t> buffer)
{
    CLock lock(m_mutex);
    if (m_closed || m_access != DeviceAccess::Data)
    {
        return EBADF;
    }
    if (buffer.empty())
    {
        return EINVAL;
    }
    if (Busy(m_read))
    {
        return EBUSY;
    }
    Begin(m_read);
    const auto size =
        static_cast<DWORD>(std::min<std::size_t>(buffer.size(), std::numeric_limits<DWORD>::max()));
    return Started(m_read,
                   ::ReadFile(m_file.Get(), buffer.data(), size, nullptr, &m_read.overlapped));
}

int CDriverHandle::WriteAsync(std::span<const std::uint8_t> data)
{
    CLock lock(m_mutex);
    if (m_closed || m_access != DeviceAccess::Data)
    {
        return EBADF;
    }
    if (data.size() > CDeviceHandle::kMaxWriteTransfer)
    {
        return EMSGSIZE;
    }
    if (Busy(m_write))
    {
        return EBUSY;
    }
    std::copy(data.begin(), data.end(), m_writeBuffer.get());
    Begin(m_write);
    return Started(m_write,
                   ::WriteFile(m_file.Get(), m_writeBuffer.get(), static_cast<DWORD>(data.size()),
                               nullptr, &m_write.overlapped));
}

void CDriverHandle::Observe(Operation& operation)
{
    DWORD bytes = 0;
    const BOOL ok = ::GetOverlappedResult(m_file.Get(), &operation.overlapped, &bytes, FALSE);
    operation.error = ok ? 0 : LastError();
    operation.bytes = bytes;
    operation.inFlight = false;
    operation.done = true;
}

CDriverHandle::Operation& CDriverHandle::Of(Transfer which)
{
    return which == Transfer::Read ? m_read : m_write;
}

void CDriverHandle::WaitEnded(Transfer which, DWORD limit)
{
    HANDLE ended;
    {
        CLock lock(m_mutex);
        if (!Of(which).inFlight)
        {
            return;
        }
        // Lives as long as the handle; the system signals it when the transfer ends.
        ended = Of(which).ended.Get();
    }
    ::WaitForSingleObject(ended, limit);
    CLock lock(m_mutex);
    Operation& operation = Of(which);
    if (operation.inFlight && HasOverlappedIoCompleted(&operation.overlapped))
    {
        Observe(operation);
    }
}

int CDriverHandle::Result(Transfer which, std::size_t& bytes, std::chrono::milliseconds wait)
{
    if (wait.count() > 0)
    {
        WaitEnded(which, Milliseconds(wait));
    }
    CLock lock(m_mutex);
    if (m_closed)
    {
        return EBADF;
    }
    Operation& operation = Of(which);
    if (operation.inFlight && HasOverlappedIoCompleted(&operation.overlapped))
    {
        Observe(operation);
    }
    if (operation.inFlight)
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

void CDriverHandle::Cancel()
{
    {
        CLock lock(m_mutex);
        if (m_closed)
        {
            return;
        }
        // Every thread's transfers and I/O controls on this file, not only the caller's.
        ::CancelIoEx(m_file.Get(), nullptr);
    }
    WaitEnded(Transfer::Read, kControlLimitMs);
    WaitEnded(Transfer::Write, kControlLimitMs);
}

void CDriverHandle::Close()
{
    {
        CLock lock(m_mutex);
        if (m_closed)
        {
            return;
        }
        m_closed = true;
        ::CancelIoEx(m_file.Get(), nullptr);
    }
    // A read writes into the caller's buffer until the system has ended it.
    WaitEnded(Transfer::Read, INFINITE);
    WaitEnded(Transfer::Write, INFINITE);
    CLock lock(m_mutex);
    m_controlsEnded.wait(m_mutex, [this]() REQUIRES(m_mutex) { return m_activeControls == 0; });
    // Packets that the port still holds for this file are dropped from now on; the ends they
    // stand for are queued here, so that each transfer still ends exactly once.
    for (Operation* operation : {&m_read, &m_write})
    {
        if (operation->awaitingPacket)
        {
            operation->awaitingPacket = false;
            m_queue->Push(Completion{m_key, operation->kind, operation->error, operation->bytes});
        }
    }
    if (m_queue)
    {
        m_queue->Detach(m_portId);
    }
    m_file.Reset();
}

int CDriverHandle::Associate(std::shared_ptr<CCompletionQueue::Shared> queue, std::uintptr_t key)
{
    CLock lock(m_mutex);
    if (m_closed)
    {
        return EBADF;
    }
    if (m_access != DeviceAccess::Data || m_queue)
    {
        return EINVAL;
    }
    std::uintptr_t id = 0;
    if (const int error = queue->Attach(m_file.Get(), weak_from_this(), id))
    {
        return error;
    }
    m_queue = std::move(queue);
    m_key = key;
    m_portId = id;
    return 0;
}

void CDriverHandle::OnPortPacket(OVERLAPPED* overlapped, DWORD bytes, DWORD error)
{
    CLock lock(m_mutex);
    Operation* operation = overlapped == &m_read.overlapped    ? &m_read
                           : overlapped == &m_write.overlapped ? &m_write
                                                               : nullptr;
    if (m_closed || !operation || !operation->awaitingPacket)
    {
        return;
    }
    operation->awaitingPacket = false;
    if (operation->inFlight)
    {
        operation->inFlight = false;
        operation->done = true;
        operation->error = PortableError(error);
        operation->bytes = bytes;
    }
    m_queue->Push(Completion{m_key, operation->kind, operation->error, operation->bytes});
}

} // namespace Platform::Windows
