#include "platform/windows/PipeConnection.h"

#include "platform/common/NodeEnvelope.h"
#include "platform/windows/CompletionPort.h"
#include "platform/windows/PipeNode.h"
#include "platform/windows/Text.h"
#include "platform/windows/Win32Errors.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace Platform::Windows
{

namespace
{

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
    : CNodeHost(access), m_pipe(std::move(pipe))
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
            CLock lock(mutex);
            if (m_stopping)
            {
                receiving = m_receiving;
                sending = m_sending;
                break;
            }
            Receive();
            SendNext();
            ended = queue;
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
    while (!failure && !closed)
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
        if (m_outgoing.empty() || failure || closed)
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

int CPipeConnection::Send(std::span<const std::uint8_t> header, std::span<const std::uint8_t> body,
                          std::optional<std::uint32_t> writeTag)
{
    Outgoing later{std::vector<std::uint8_t>(header.begin(), header.end()), writeTag};
    later.datagram.insert(later.datagram.end(), body.begin(), body.end());
    m_outgoing.push_back(std::move(later));
    // Sent from here when nothing else is: the data is on its way when the caller returns.
    SendNext();
    return failure;
}

void CPipeConnection::Withdraw(std::uint32_t writeTag)
{
    // The datagram being sent is the system's until it ends.
    const auto unsent = m_outgoing.begin() + (m_sending ? 1 : 0);
    m_outgoing.erase(std::remove_if(unsent, m_outgoing.end(),
                                    [writeTag](const Outgoing& item)
                                    { return item.writeTag == writeTag; }),
                     m_outgoing.end());
}

void CPipeConnection::OnFailed(int)
{
    m_outgoing.erase(m_outgoing.begin() + (m_sending ? 1 : 0), m_outgoing.end());
}

void CPipeConnection::Close()
{
    {
        CLock lock(mutex);
        if (closed)
        {
            return;
        }
        CancelLocked(ECANCELED);
        closed = true;
        m_stopping = true;
        DropReceived();
        events.Clear();
        queue.reset();
    }
    if (m_thread.joinable())
    {
        ::SetEvent(m_wake.Get());
        m_thread.join();
    }
    m_pipe.Reset();
}

} // namespace Platform::Windows
