#include "platform/windows/PipeConnection.h"

#include "platform/common/NodeEnvelope.h"
#include "platform/windows/CompletionPort.h"
#include "platform/windows/PipeNode.h"
#include "platform/windows/Text.h"
#include "platform/windows/Win32Errors.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <winternl.h>

namespace Platform::Windows
{

namespace
{

// Bulk transfers that may wait for reads; a device that sends more is flooding the host.
constexpr std::size_t kMaxWaitingBulkIn = 256;
constexpr std::size_t kMaxRecords = 1024;

DWORD Milliseconds(std::chrono::steady_clock::duration left)
{
    return static_cast<DWORD>(std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
}

// Connects to the pipe, waiting a little while every instance is taken (the device makes the
// next one as it accepts).
int Connect(const std::wstring& name, CUniqueHandle& pipe)
{
    const auto deadline = std::chrono::steady_clock::now() + Envelope::kAnswerTimeLimit;
    for (;;)
    {
        // Identification only: the device learns who we are but cannot act as us.
        pipe.Reset(::CreateFileW(
            name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
        if (pipe)
        {
            return 0;
        }
        if (::GetLastError() != ERROR_PIPE_BUSY)
        {
            return LastError();
        }
        const DWORD left = Milliseconds(deadline - std::chrono::steady_clock::now());
        if (left == 0 ||
            (!::WaitNamedPipeW(name.c_str(), left) && ::GetLastError() == ERROR_SEM_TIMEOUT))
        {
            return ETIMEDOUT;
        }
    }
}

// Waits for the device's first datagram and answers what it grants.
int AwaitHello(HANDLE pipe)
{
    const CUniqueHandle ended(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!ended)
    {
        return LastError();
    }
    std::uint8_t hello[Envelope::kHelloSize + 1];
    OVERLAPPED overlapped{};
    overlapped.hEvent = ended.Get();
    if (!::ReadFile(pipe, hello, sizeof hello, nullptr, &overlapped) &&
        ::GetLastError() != ERROR_IO_PENDING && ::GetLastError() != ERROR_MORE_DATA)
    {
        return LastError();
    }
    DWORD size = 0;
    if (::WaitForSingleObject(
            ended.Get(), static_cast<DWORD>(Envelope::kAnswerTimeLimit.count())) != WAIT_OBJECT_0)
    {
        ::CancelIoEx(pipe, &overlapped);
        ::GetOverlappedResult(pipe, &overlapped, &size, TRUE);
        return ETIMEDOUT;
    }
    if (!::GetOverlappedResult(pipe, &overlapped, &size, FALSE))
    {
        return ::GetLastError() == ERROR_MORE_DATA ? EPROTO : LastError();
    }
    return Envelope::HelloError(std::span<const std::uint8_t>(hello, size));
}

} // namespace

int CPipeConnection::Open(const std::string& path, DeviceAccess access,
                          std::shared_ptr<CDeviceHandle::IOperations>& operations)
{
    operations.reset();
    CUniqueHandle pipe;
    if (const int error = Connect(Widen(path), pipe))
    {
        return error;
    }
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!::SetNamedPipeHandleState(pipe.Get(), &mode, nullptr, nullptr))
    {
        return LastError();
    }
    // A pipe of that name served by someone else is no device of ours.
    if (const int error = PipeNode::CheckServedByUser(pipe.Get()))
    {
        return error;
    }
    if (const int error = AwaitHello(pipe.Get()))
    {
        return error;
    }
    auto connection = std::make_shared<CPipeConnection>(access, std::move(pipe));
    if (const int error = connection->Start())
    {
        return error;
    }
    operations = std::move(connection);
    return 0;
}

CPipeConnection::CPipeConnection(DeviceAccess access, CUniqueHandle pipe)
    : m_access(access), m_pipe(std::move(pipe))
{
}

CPipeConnection::~CPipeConnection()
{
    Close();
}

int CPipeConnection::Start()
{
    m_wake.Reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    m_received.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    m_sent.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!m_wake || !m_received || !m_sent)
    {
        return LastError();
    }
    m_receiveBuffer.resize(Envelope::kReceiveBufferSize);
    try
    {
        m_thread = std::thread(&CPipeConnection::Run, this);
    }
    catch (const std::system_error& failure)
    {
        return failure.code().value();
    }
    return 0;
}

void CPipeConnection::Run()
{
    bool receiving = false;
    bool sending = false;
    for (;;)
    {
        std::shared_ptr<CCompletionQueue::Shared> ended;
        {
            CLock lock(m_mutex);
            if (m_stopping)
            {
                receiving = m_receiving;
                sending = m_sending;
                break;
            }
            Receive();
            SendNext();
            ended = m_queue;
        }
        if (ended)
        {
            ended->Hand();
        }
        const HANDLE watched[] = {m_wake.Get(), m_received.Get(), m_sent.Get()};
        ::WaitForMultipleObjects(3, watched, FALSE, INFINITE);
    }
    // Nothing of ours is left with the system once the thread ends.
    DWORD ignored = 0;
    ::CancelIoEx(m_pipe.Get(), nullptr);
    if (receiving)
    {
        ::GetOverlappedResult(m_pipe.Get(), &m_readOverlapped, &ignored, TRUE);
    }
    if (sending)
    {
        ::GetOverlappedResult(m_pipe.Get(), &m_writeOverlapped, &ignored, TRUE);
    }
}

void CPipeConnection::Receive()
{
    while (!m_failure && !m_closed)
    {
        if (!m_receiving)
        {
            m_readOverlapped = OVERLAPPED{};
            m_readOverlapped.hEvent = m_received.Get();
            m_receiving = true;
            // A datagram larger than the buffer has ended the read too; the result tells.
            if (!::ReadFile(m_pipe.Get(), m_receiveBuffer.data(),
                            static_cast<DWORD>(m_receiveBuffer.size()), nullptr,
                            &m_readOverlapped) &&
                ::GetLastError() != ERROR_IO_PENDING && ::GetLastError() != ERROR_MORE_DATA)
            {
                m_receiving = false;
                Fail(LastError());
                return;
            }
        }
        DWORD size = 0;
        const BOOL done = ::GetOverlappedResult(m_pipe.Get(), &m_readOverlapped, &size, FALSE);
        const DWORD error = done ? ERROR_SUCCESS : ::GetLastError();
        if (error == ERROR_IO_INCOMPLETE)
        {
            return;
        }
        // Taken: the event stays quiet until the next read ends.
        m_receiving = false;
        ::ResetEvent(m_received.Get());
        if (error != ERROR_SUCCESS)
        {
            Fail(error == ERROR_MORE_DATA ? EPROTO : PortableError(error));
            return;
        }
        Dispatch(std::span<const std::uint8_t>(m_receiveBuffer.data(), size));
    }
}

void CPipeConnection::SendNext()
{
    for (;;)
    {
        if (m_sending)
        {
            DWORD written = 0;
            const BOOL done =
                ::GetOverlappedResult(m_pipe.Get(), &m_writeOverlapped, &written, FALSE);
            const DWORD error = done ? ERROR_SUCCESS : ::GetLastError();
            if (error == ERROR_IO_INCOMPLETE)
            {
                return;
            }
            m_sending = false;
            ::ResetEvent(m_sent.Get());
            m_outgoing.pop_front();
            if (error != ERROR_SUCCESS)
            {
                Fail(PortableError(error));
                return;
            }
        }
        if (m_outgoing.empty() || m_failure || m_closed)
        {
            return;
        }
        const std::vector<std::uint8_t>& datagram = m_outgoing.front().datagram;
        m_writeOverlapped = OVERLAPPED{};
        m_writeOverlapped.hEvent = m_sent.Get();
        m_sending = true;
        if (!::WriteFile(m_pipe.Get(), datagram.data(), static_cast<DWORD>(datagram.size()),
                         nullptr, &m_writeOverlapped) &&
            ::GetLastError() != ERROR_IO_PENDING)
        {
            m_sending = false;
            m_outgoing.pop_front();
            Fail(LastError());
            return;
        }
    }
}

void CPipeConnection::Send(std::span<const std::uint8_t> header, std::span<const std::uint8_t> body,
                           std::optional<std::uint32_t> writeTag)
{
    Outgoing later{std::vector<std::uint8_t>(header.begin(), header.end()), writeTag};
    later.datagram.insert(later.datagram.end(), body.begin(), body.end());
    m_outgoing.push_back(std::move(later));
    // Sent from here when nothing else is: the data is on its way when the caller returns.
    SendNext();
}

std::uint32_t CPipeConnection::NextTag()
{
    for (;;)
    {
        const std::uint32_t tag = m_nextTag++;
        const bool used =
            (m_write.pending && m_writeTag == tag) ||
            std::any_of(m_controls.begin(), m_controls.end(),
                        [tag](const PendingControl* control) { return control->tag == tag; });
        if (!used)
        {
            return tag;
        }
    }
}

void CPipeConnection::Dispatch(std::span<const std::uint8_t> datagram)
{
    Envelope::FromDevice received;
    if (!Envelope::ReadFromDevice(datagram, received))
    {
        Fail(EPROTO);
        return;
    }
    switch (received.type)
    {
    case Envelope::kControlAnswer:
    {
        auto found = std::find_if(m_controls.begin(), m_controls.end(),
                                  [&received](const PendingControl* control)
                                  { return control->tag == received.tag; });
        if (found == m_controls.end())
        {
            return; // the caller gave up waiting, or cancelled
        }
        PendingControl& control = **found;
        if (received.data.size() > control.output.size())
        {
            break;
        }
        m_controls.erase(found);
        control.done = true;
        control.error = Envelope::StatusError(received.status);
        if (control.error == 0)
        {
            std::copy(received.data.begin(), received.data.end(), control.output.begin());
            control.returned = received.data.size();
        }
        m_changed.notify_all();
        return;
    }
    case Envelope::kBulkOutDone:
        if (!m_write.pending || m_writeTag != received.tag)
        {
            return; // a cancelled write
        }
        if (received.status == 0 && received.count > m_writeLength)
        {
            break;
        }
        Complete(m_write, CompletionKind::Write, Envelope::StatusError(received.status),
                 received.status == 0 ? received.count : 0);
        return;
    case Envelope::kBulkIn:
        if (m_read.pending)
        {
            DeliverRead(received.data);
            return;
        }
        if (m_bulkIn.size() == kMaxWaitingBulkIn)
        {
            break;
        }
        m_bulkIn.emplace_back(received.data.begin(), received.data.end());
        return;
    case Envelope::kEvent:
        PushRecord(received.data);
        return;
    default:
        break;
    }
    Fail(EPROTO);
}

void CPipeConnection::DeliverRead(std::span<const std::uint8_t> data)
{
    const std::size_t count = std::min(data.size(), m_read.buffer.size());
    std::copy_n(data.begin(), count, m_read.buffer.begin());
    Complete(m_read, CompletionKind::Read, data.size() > m_read.buffer.size() ? EMSGSIZE : 0,
             count);
}

void CPipeConnection::Complete(Operation& operation, CompletionKind kind, int error,
                               std::size_t bytes)
{
    operation.pending = false;
    operation.done = true;
    operation.error = error;
    operation.bytes = bytes;
    operation.buffer = {};
    if (m_queue)
    {
        m_queue->Push(Completion{m_key, kind, error, bytes});
    }
    m_changed.notify_all();
}

void CPipeConnection::CancelLocked(int error)
{
    if (m_read.pending)
    {
        Complete(m_read, CompletionKind::Read, error, 0);
    }
    if (m_write.pending)
    {
        // A W still waiting in our own queue never reaches the device; one being sent is the
        // system's until it ends.
        const auto unsent = m_outgoing.begin() + (m_sending ? 1 : 0);
        m_outgoing.erase(std::remove_if(unsent, m_outgoing.end(),
                                        [this](const Outgoing& item) REQUIRES(m_mutex)
                                        { return item.writeTag == m_writeTag; }),
                         m_outgoing.end());
        Complete(m_write, CompletionKind::Write, error, 0);
    }
    for (PendingControl* control : m_controls)
    {
        control->done = true;
        control->error = error;
    }
    m_controls.clear();
    m_changed.notify_all();
}

void CPipeConnection::Fail(int error)
{
    if (m_failure || m_closed)
    {
        return;
    }
    m_failure = error;
    CancelLocked(error);
    m_outgoing.erase(m_outgoing.begin() + (m_sending ? 1 : 0), m_outgoing.end());
}

int CPipeConnection::IoControl(std::uint32_t code, std::span<const std::uint8_t> input,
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

int CPipeConnection::Control(std::uint32_t code, std::span<const std::uint8_t> input,
                             std::span<std::uint8_t> output, std::size_t& returned)
{
    if (input.size() > Envelope::kMaxControlData)
    {
        return EINVAL;
    }
    output = output.first(std::min(output.size(), Envelope::kMaxControlData));
    CLock lock(m_mutex);
    if (m_closed)
    {
        return EBADF;
    }
    if (m_failure)
    {
        return m_failure;
    }
    PendingControl pending{NextTag(), output};
    Send(Envelope::ControlHeader(pending.tag, code, static_cast<std::uint32_t>(output.size())),
         input, std::nullopt);
    m_controls.push_back(&pending);
    if (!m_changed.wait_for(m_mutex, Envelope::kAnswerTimeLimit,
                            [&pending] { return pending.done; }))
    {
        std::erase(m_controls, &pending);
        return ETIMEDOUT;
    }
    returned = pending.returned;
    return pending.error;
}

int CPipeConnection::ReadAsync(std::span<std::uint8_t> buffer)
{
    std::shared_ptr<CCompletionQueue::Shared> ended;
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
        if (m_read.pending)
        {
            return EBUSY;
        }
        // Data that arrived before the read is delivered even when the device has gone since.
        if (m_bulkIn.empty() && m_failure)
        {
            return m_failure;
        }
        m_read.pending = true;
        m_read.done = false;
        m_read.buffer = buffer;
        if (!m_bulkIn.empty())
        {
            const std::vector<std::uint8_t> data = std::move(m_bulkIn.front());
            m_bulkIn.pop_front();
            DeliverRead(data);
            ended = m_queue;
        }
    }
    if (ended)
    {
        ended->Hand();
    }
    return 0;
}

int CPipeConnection::WriteAsync(std::span<const std::uint8_t> data)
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
    if (m_write.pending)
    {
        return EBUSY;
    }
    if (m_failure)
    {
        return m_failure;
    }
    const std::uint32_t tag = NextTag();
    Send(Envelope::BulkOutHeader(tag), data, tag);
    m_write.pending = true;
    m_write.done = false;
    m_writeTag = tag;
    m_writeLength = data.size();
    return 0;
}

int CPipeConnection::Result(Transfer which, std::size_t& bytes, std::chrono::milliseconds wait)
{
    CLock lock(m_mutex);
    Operation& operation = which == Transfer::Read ? m_read : m_write;
    if (operation.pending && wait.count() > 0)
    {
        m_changed.wait_for(m_mutex, wait, [&operation] { return !operation.pending; });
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

void CPipeConnection::Cancel()
{
    std::shared_ptr<CCompletionQueue::Shared> ended;
    {
        CLock lock(m_mutex);
        if (!m_closed)
        {
            CancelLocked(ECANCELED);
            ended = m_queue;
        }
    }
    if (ended)
    {
        ended->Hand();
    }
}

void CPipeConnection::Close()
{
    {
        CLock lock(m_mutex);
        if (m_closed)
        {
            return;
        }
        CancelLocked(ECANCELED);
        m_closed = true;
        m_stopping = true;
        m_bulkIn.clear();
        m_records.clear();
        m_registered.clear();
        m_queue.reset();
    }
    if (m_thread.joinable())
    {
        ::SetEvent(m_wake.Get());
        m_thread.join();
    }
    m_pipe.Reset();
}

int CPipeConnection::Associate(std::shared_ptr<CCompletionQueue::Shared> queue, std::uintptr_t key)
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
    m_queue = std::move(queue);
    m_key = key;
    return 0;
}

namespace
{

// The event handle that a register or unregister request names: 4 or 8 bytes, as it lies in
// memory.
int ParseEventHandle(std::span<const std::uint8_t> input, std::uintptr_t& handle)
{
    std::uint64_t value = 0;
    if (input.size() != 4 && input.size() != 8)
    {
        return EINVAL;
    }
    std::memcpy(&value, input.data(), input.size());
    handle = static_cast<std::uintptr_t>(value);
    return value == handle ? 0 : EINVAL;
}

// Whether the handle is an event's: only an event may be registered.
bool IsEvent(HANDLE handle)
{
    alignas(8) unsigned char buffer[512];
    ULONG length = 0;
    if (!NT_SUCCESS(::NtQueryObject(handle, ObjectTypeInformation, buffer, sizeof buffer, &length)))
    {
        return false;
    }
    const auto* type = reinterpret_cast<const PUBLIC_OBJECT_TYPE_INFORMATION*>(buffer);
    return std::wstring_view(type->TypeName.Buffer, type->TypeName.Length / sizeof(wchar_t)) ==
           L"Event";
}

} // namespace

int CPipeConnection::RegisterEvent(std::span<const std::uint8_t> input)
{
    std::uintptr_t handle = 0;
    if (const int error = ParseEventHandle(input, handle))
    {
        return error;
    }
    // Our own reference, so that signalling never reaches a handle that was closed and reused.
    HANDLE own = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), reinterpret_cast<HANDLE>(handle),
                           ::GetCurrentProcess(), &own, EVENT_MODIFY_STATE, FALSE, 0))
    {
        return EBADF;
    }
    CUniqueHandle event(own);
    if (!IsEvent(event.Get()))
    {
        return EINVAL;
    }
    CLock lock(m_mutex);
    if (m_closed)
    {
        return EBADF;
    }
    std::erase_if(m_registered, [handle](const Registration& r) { return r.handle == handle; });
    if (!m_records.empty())
    {
        ::SetEvent(event.Get());
    }
    m_registered.push_back(Registration{handle, std::move(event)});
    return 0;
}

int CPipeConnection::UnregisterEvent(std::span<const std::uint8_t> input)
{
    std::uintptr_t handle = 0;
    if (const int error = ParseEventHandle(input, handle))
    {
        return error;
    }
    CLock lock(m_mutex);
    if (m_closed)
    {
        return EBADF;
    }
    return std::erase_if(m_registered,
                         [handle](const Registration& r) { return r.handle == handle; }) != 0
               ? 0
               : EINVAL;
}

int CPipeConnection::ReadEventRecord(std::span<std::uint8_t> output, std::size_t& returned)
{
    if (output.size() < DriverControl::kEventRecordSize)
    {
        return EINVAL;
    }
    CLock lock(m_mutex);
    if (m_closed)
    {
        return EBADF;
    }
    if (!m_records.empty())
    {
        std::copy(m_records.front().begin(), m_records.front().end(), output.begin());
        m_records.pop_front();
        returned = DriverControl::kEventRecordSize;
    }
    return 0;
}

void CPipeConnection::PushRecord(std::span<const std::uint8_t> record)
{
    if (m_records.size() == kMaxRecords)
    {
        m_records.pop_front();
    }
    Record copy;
    std::copy(record.begin(), record.end(), copy.begin());
    m_records.push_back(copy);
    for (const Registration& registration : m_registered)
    {
        ::SetEvent(registration.event.Get());
    }
}

} // namespace Platform::Windows
