#include "platform/windows/DeviceNodeServer.h"

#include "platform/windows/PipeNode.h"
#include "platform/windows/Text.h"
#include "platform/windows/Win32Errors.h"

#include <cerrno>
#include <system_error>

namespace Platform::Windows
{

namespace
{

// Room in each direction of a pipe for several of the largest datagrams.
constexpr DWORD kPipeBuffer = 256 * 1024;
// Refused newcomers waited for at once; the oldest is let go beyond that.
constexpr std::size_t kMaxRefused = 16;

// The server whose thread this is, if any: Leave from a handler must not join its own thread.
thread_local const CDeviceNodeServer* t_serving = nullptr;

CUniqueHandle ManualEvent()
{
    return CUniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

bool Signalled(HANDLE event)
{
    return ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

// Ends what is in flight on the pipe and waits until the system has let go of its OVERLAPPED.
void EndInFlight(HANDLE pipe, OVERLAPPED& overlapped)
{
    DWORD ignored = 0;
    ::CancelIoEx(pipe, &overlapped);
    ::GetOverlappedResult(pipe, &overlapped, &ignored, TRUE);
}

int SendError(DWORD error)
{
    return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED
               ? ENOTCONN
               : PortableError(error);
}

} // namespace

CDeviceNodeServer::CDeviceNodeServer(IDeviceNodeHandler& handler) : m_handler(handler) {}

CDeviceNodeServer::~CDeviceNodeServer()
{
    Leave();
}

std::string CDeviceNodeServer::Path() const
{
    CLock lock(m_mutex);
    return m_path;
}

Envelope::BulkOutTaking CDeviceNodeServer::Taking() const
{
    return Envelope::BulkOutTaking{m_bulkOutFailure, m_bulkOutWithheld};
}

int CDeviceNodeServer::Start(std::string_view classGuid, std::string_view serial)
{
    if (t_serving == this)
    {
        return EDEADLK;
    }
    if (m_thread.joinable())
    {
        if (!m_leaving)
        {
            return EALREADY;
        }
        m_thread.join();
    }
    std::string guid;
    if (!Envelope::NormaliseClassGuid(classGuid, guid))
    {
        return EINVAL;
    }
    // A fresh instance per start, so that a device that leaves and comes back at once is still
    // seen to leave and to come back.
    const std::string instance = std::string(serial) + '.' +
                                 std::to_string(::GetCurrentProcessId()) + '.' +
                                 std::to_string(m_starts);
    if (serial.empty() || !Envelope::IsInstanceName(instance))
    {
        return EINVAL;
    }
    std::wstring folderPath;
    CUniqueHandle folder;
    if (const int error = PipeNode::OpenMarkerFolder(folderPath, folder))
    {
        return error;
    }
    const std::string name = instance + '#' + guid;
    const std::string path = PipeNode::PipePath(name);
    m_pipeName = Widen(path);
    m_wake.Reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    m_connected = ManualEvent();
    if (!m_wake || !m_connected)
    {
        return LastError();
    }
    // The first instance of the name is ours, or another server has it already (Windows answers
    // ERROR_ACCESS_DENIED, Wine ERROR_ALREADY_EXISTS).
    if (const int error = Listen(true))
    {
        return error == EACCES || error == EEXIST ? EADDRINUSE : error;
    }
    // The marker last, so that the node is ready when it appears. It goes when its handle
    // closes, even when the process ends without leaving: one that stands there belongs to a
    // live device.
    PipeNode::CUserOnly security;
    int error = security.Make(false);
    if (!error)
    {
        m_marker.Reset(::CreateFileW((folderPath + L'\\' + Widen(name)).c_str(),
                                     GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                     security.Attributes(), CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE,
                                     nullptr));
        error = m_marker ? 0 : LastError();
        error = error == EEXIST ? EADDRINUSE : error;
    }
    if (error)
    {
        EndInFlight(m_listen.Get(), m_connect);
        m_listen.Reset();
        return error;
    }
    ++m_starts;
    {
        CLock lock(m_mutex);
        m_path = path;
    }
    m_leaving = false;
    try
    {
        m_thread = std::thread(&CDeviceNodeServer::Run, this);
    }
    catch (const std::system_error& failure)
    {
        LeaveNow();
        return failure.code().value();
    }
    PipeNode::AnnounceChange();
    return 0;
}

int CDeviceNodeServer::Listen(bool first)
{
    PipeNode::CUserOnly security;
    if (const int error = security.Make(false))
    {
        return error;
    }
    CUniqueHandle pipe(::CreateNamedPipeW(
        m_pipeName.c_str(),
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, security.Attributes()));
    if (!pipe)
    {
        return LastError();
    }
    m_connect = OVERLAPPED{};
    m_connect.hEvent = m_connected.Get();
    if (!::ConnectNamedPipe(pipe.Get(), &m_connect))
    {
        const DWORD error = ::GetLastError();
        if (error == ERROR_PIPE_CONNECTED)
        {
            ::SetEvent(m_connected.Get());
        }
        else if (error != ERROR_IO_PENDING)
        {
            return PortableError(error);
        }
    }
    m_listen = std::move(pipe);
    return 0;
}

void CDeviceNodeServer::Leave()
{
    if (t_serving == this)
    {
        m_leaving = true;
        return;
    }
    if (!m_thread.joinable())
    {
        return;
    }
    m_leaving = true;
    ::SetEvent(m_wake.Get());
    m_thread.join();
}

int CDeviceNodeServer::SendBulkIn(std::span<const std::uint8_t> data)
{
    if (data.size() > Envelope::kMaxBulkIn)
    {
        return EMSGSIZE;
    }
    const std::uint8_t header[Envelope::kBulkInHeaderSize] = {Envelope::kBulkIn};
    return SendToHolder(header, data);
}

int CDeviceNodeServer::SendEvent(std::span<const std::uint8_t, 16> record)
{
    const std::uint8_t header[1] = {Envelope::kEvent};
    return SendToHolder(header, record);
}

int CDeviceNodeServer::SendToHolder(std::span<const std::uint8_t> header,
                                    std::span<const std::uint8_t> body)
{
    CLock lock(m_mutex);
    if (!m_holder)
    {
        return ENOTCONN;
    }
    return SendTo(*m_holder, header, body);
}

int CDeviceNodeServer::SendTo(Connection& connection, std::span<const std::uint8_t> header,
                              std::span<const std::uint8_t> body)
{
    // One write is one message: header and body go together.
    std::vector<std::uint8_t> message(header.begin(), header.end());
    message.insert(message.end(), body.begin(), body.end());
    OVERLAPPED overlapped{};
    overlapped.hEvent = connection.sent.Get();
    if (!::WriteFile(connection.pipe.Get(), message.data(), static_cast<DWORD>(message.size()),
                     nullptr, &overlapped) &&
        ::GetLastError() != ERROR_IO_PENDING)
    {
        return SendError(::GetLastError());
    }
    if (::WaitForSingleObject(overlapped.hEvent,
                              static_cast<DWORD>(Envelope::kAnswerTimeLimit.count())) !=
        WAIT_OBJECT_0)
    {
        EndInFlight(connection.pipe.Get(), overlapped);
        return ETIMEDOUT;
    }
    DWORD written = 0;
    if (!::GetOverlappedResult(connection.pipe.Get(), &overlapped, &written, FALSE))
    {
        return SendError(::GetLastError());
    }
    return 0;
}

int CDeviceNodeServer::StartRead(Connection& connection)
{
    connection.read = OVERLAPPED{};
    connection.read.hEvent = connection.readEnded.Get();
    if (::ReadFile(connection.pipe.Get(), connection.buffer.data(),
                   static_cast<DWORD>(connection.buffer.size()), nullptr, &connection.read))
    {
        return 0;
    }
    // A datagram larger than the buffer has ended the read too; the result tells.
    const DWORD error = ::GetLastError();
    if (error == ERROR_IO_PENDING || error == ERROR_MORE_DATA)
    {
        return 0;
    }
    // Nothing is in flight, but Wine marks the OVERLAPPED pending before it asks, and leaves it
    // so when the read fails at once (a host that hung up since the last read): waiting for that
    // read to end would wait for ever.
    connection.read = OVERLAPPED{};
    connection.read.hEvent = connection.readEnded.Get();
    return PortableError(error);
}

void CDeviceNodeServer::Run()
{
    t_serving = this;
    while (!m_leaving)
    {
        // Only this thread replaces the holder: it reads it without the lock.
        Connection* holder = OwnHolder();
        std::vector<HANDLE> watched = {m_wake.Get()};
        // The holder before the newcomer: a holder that has just hung up makes way for it.
        if (holder)
        {
            watched.push_back(holder->readEnded.Get());
        }
        if (m_listen)
        {
            watched.push_back(m_connected.Get());
        }
        for (const auto& refused : m_refused)
        {
            watched.push_back(refused->readEnded.Get());
        }
        if (::WaitForMultipleObjects(static_cast<DWORD>(watched.size()), watched.data(), FALSE,
                                     INFINITE) == WAIT_FAILED)
        {
            break;
        }
        if (holder && Signalled(holder->readEnded.Get()) && !ServeHolder())
        {
            DropHolder();
        }
        if (!m_leaving && m_listen && Signalled(m_connected.Get()))
        {
            Accept();
        }
        std::erase_if(m_refused, [](const std::unique_ptr<Connection>& refused)
                      { return Signalled(refused->readEnded.Get()); });
    }
    LeaveNow();
    t_serving = nullptr;
}

bool CDeviceNodeServer::ServeHolder()
{
    Connection& holder = *OwnHolder();
    for (;;)
    {
        DWORD size = 0;
        if (!::GetOverlappedResult(holder.pipe.Get(), &holder.read, &size, FALSE))
        {
            // Still waiting; anything else is a hang-up, an error or a datagram too large.
            return ::GetLastError() == ERROR_IO_INCOMPLETE;
        }
        if (!Envelope::Serve(m_handler, std::span<const std::uint8_t>(holder.buffer.data(), size),
                             Taking(),
                             [this](auto header, auto body) { return SendToHolder(header, body); }))
        {
            return false;
        }
        if (m_leaving)
        {
            return true;
        }
        if (StartRead(holder) != 0)
        {
            return false;
        }
    }
}

void CDeviceNodeServer::Accept()
{
    auto connection = std::make_unique<Connection>();
    connection->pipe = std::move(m_listen);
    connection->readEnded = ManualEvent();
    connection->sent = ManualEvent();
    connection->buffer.resize(Envelope::kReceiveBufferSize);
    ::ResetEvent(m_connected.Get());
    // The next newcomer's instance; without one, no one else can connect until the next start.
    Listen(false);
    if (!connection->readEnded || !connection->sent)
    {
        return;
    }
    Connection* holder = OwnHolder();
    // A capability query that has just closed is at once followed by the open for data.
    if (holder && !::PeekNamedPipe(holder->pipe.Get(), nullptr, 0, nullptr, nullptr, nullptr))
    {
        DropHolder();
        holder = nullptr;
    }
    if (holder)
    {
        // Kept until the newcomer has read the refusal: a pipe closed at once loses what it held.
        if (SendTo(*connection, Envelope::Hello(Envelope::kOpenHeld), {}) == 0 &&
            StartRead(*connection) == 0)
        {
            if (m_refused.size() == kMaxRefused)
            {
                EndInFlight(m_refused.front()->pipe.Get(), m_refused.front()->read);
                m_refused.erase(m_refused.begin());
            }
            m_refused.push_back(std::move(connection));
        }
        return;
    }
    {
        CLock lock(m_mutex);
        m_holder = std::move(connection);
    }
    m_handler.OnOpen();
    if (SendToHolder(Envelope::Hello(Envelope::kOpenGranted), {}) != 0 ||
        StartRead(*OwnHolder()) != 0)
    {
        DropHolder();
    }
}

void CDeviceNodeServer::DropHolder()
{
    std::unique_ptr<Connection> holder;
    {
        CLock lock(m_mutex);
        holder = std::move(m_holder);
    }
    if (!holder)
    {
        return;
    }
    // Closed, not disconnected: what the host has still to read stays readable.
    EndInFlight(holder->pipe.Get(), holder->read);
    holder.reset();
    m_handler.OnClose();
}

void CDeviceNodeServer::LeaveNow()
{
    // The W datagrams not yet read were sent by the host, which waits for their w.
    if (Connection* holder = OwnHolder())
    {
        DWORD size = 0;
        while (::GetOverlappedResult(holder->pipe.Get(), &holder->read, &size, FALSE))
        {
            Envelope::ConfirmBulkOut(
                std::span<const std::uint8_t>(holder->buffer.data(), size), Taking(),
                [this](auto header, auto body) { return SendToHolder(header, body); });
            if (StartRead(*holder) != 0)
            {
                break;
            }
        }
    }
    DropHolder();
    for (const auto& refused : m_refused)
    {
        EndInFlight(refused->pipe.Get(), refused->read);
    }
    m_refused.clear();
    if (m_listen)
    {
        EndInFlight(m_listen.Get(), m_connect);
        m_listen.Reset();
    }
    // Closing the marker removes it.
    m_marker.Reset();
    PipeNode::AnnounceChange();
}

} // namespace Platform::Windows
