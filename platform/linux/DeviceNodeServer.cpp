/*
 * Runs the device side of a node: a listening socket in the device directory and one thread that
 * talks to the single host holding it. Start publishes the node and launches Run, which polls the
 * wake eventfd, the listener and the holder, passing datagrams to the handler through Node::Serve.
 * Sends from any thread go through SendToHolder, whose mutex keeps the holder's descriptor from
 * being replaced while in use. Leave sets m_leaving and wakes the thread, which then cleans up in
 * LeaveNow.
 */
#include "platform/linux/DeviceNodeServer.h"

#include "platform/linux/DeviceNode.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace Platform::Linux
{

namespace
{

constexpr int kBacklog = 16;

// The server whose thread this is, if any: Leave from a handler must not join its own thread.
thread_local const CDeviceNodeServer* t_serving = nullptr;

void SetSendTimeLimit(int fd)
{
    // Whole seconds only: a limit of 2500 ms would become 2 s.
    const timeval limit{static_cast<time_t>(Node::kAnswerTimeLimit.count() / 1000), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

int SendDatagram(int fd, std::span<const std::uint8_t> header, std::span<const std::uint8_t> body)
{
    iovec parts[2] = {{const_cast<std::uint8_t*>(header.data()), header.size()},
                      {const_cast<std::uint8_t*>(body.data()), body.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    while (::sendmsg(fd, &message, MSG_NOSIGNAL) < 0)
    {
        if (errno == EINTR)
        {
            continue;
        }
        // The socket blocks, so this means that the send time limit ran out while the host left no
        // room.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
        {
            return ETIMEDOUT;
        }
        return errno == EPIPE || errno == ECONNRESET ? ENOTCONN : errno;
    }
    return 0;
}

bool HasHungUp(int fd)
{
    // No events are requested because poll reports a hang-up or an error regardless; the zero
    // timeout makes this a mere look.
    pollfd state{fd, 0, 0};
    return ::poll(&state, 1, 0) > 0 && (state.revents & (POLLHUP | POLLERR));
}

// Makes room for a node of this name: a node that no device serves any more is removed (a
// device that ended without leaving); one that answers belongs to a live device.
int ClaimName(int dir, const std::string& name)
{
    struct stat info;
    if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    {
        return errno == ENOENT ? 0 : errno;
    }
    // Only sockets are ever removed; a file, directory or link of this name is left alone.
    if (!S_ISSOCK(info.st_mode))
    {
        return EEXIST;
    }
    CUniqueFd probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!probe)
    {
        return errno;
    }
    sockaddr_un address;
    socklen_t length;
    Node::NodeAddress(dir, name, address, length);
    if (::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), length) == 0)
    {
        return EADDRINUSE;
    }
    // A refused connection is the sign of a socket file that nobody listens on any more. Other
    // errors prove nothing, so the node stays.
    if (errno != ECONNREFUSED)
    {
        return errno;
    }
    return ::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
}

} // namespace

CDeviceNodeServer::CDeviceNodeServer(IDeviceNodeHandler& handler)
    : m_handler(handler), m_buffer(Node::kReceiveBufferSize)
{
}

CDeviceNodeServer::~CDeviceNodeServer()
{
    Leave();
}

std::string CDeviceNodeServer::Path() const
{
    CLock lock(m_mutex);
    return m_path;
}

int CDeviceNodeServer::Start(std::string_view classGuid, std::string_view serial)
{
    // The join below would have this thread wait for itself.
    if (t_serving == this)
    {
        return EDEADLK;
    }
    if (m_thread.joinable())
    {
        // A thread that is joinable while m_leaving is set was told to leave by a handler; its
        // cleanup must end before the members are filled again.
        if (!m_leaving)
        {
            return EALREADY;
        }
        m_thread.join();
    }
    std::string guid;
    if (!Node::NormaliseClassGuid(classGuid, guid))
    {
        return EINVAL;
    }
    // A fresh instance per start, so that a device that leaves and comes back at once is still
    // seen to leave and to come back.
    const std::string instance =
        std::string(serial) + '.' + std::to_string(::getpid()) + '.' + std::to_string(m_starts);
    // For serial "A1", process 1234 and the first start, the instance is "A1.1234.0".
    if (serial.empty() || !Node::IsInstanceName(instance))
    {
        return EINVAL;
    }
    std::string folder;
    CUniqueFd dir;
    if (int error = Node::OpenDeviceDirectory(folder, dir))
    {
        return error;
    }
    CUniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    CUniqueFd listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!wake || !listener)
    {
        return errno;
    }
    // Bound and listening under a name that no host looks at, then renamed into place: the node
    // appears ready, and a host that opens it at once is not refused.
    const std::string name = instance + '#' + guid;
    const std::string hidden = name + ".new";
    ::unlinkat(dir.Get(), hidden.c_str(), 0);
    sockaddr_un address;
    socklen_t length;
    Node::NodeAddress(dir.Get(), hidden, address, length);
    if (::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
    {
        return errno;
    }
    // The name is claimed only after listen has succeeded, so a failure before that leaves an
    // existing node untouched. If another node takes the name between claim and rename,
    // RENAME_NOREPLACE makes the rename fail instead of replacing it.
    int error = ::listen(listener.Get(), kBacklog) == 0 ? ClaimName(dir.Get(), name) : errno;
    if (!error &&
        ::renameat2(dir.Get(), hidden.c_str(), dir.Get(), name.c_str(), RENAME_NOREPLACE) != 0)
    {
        error = errno;
    }
    if (error)
    {
        ::unlinkat(dir.Get(), hidden.c_str(), 0);
        return error;
    }
    // Counted only once the node is in place; a failed attempt uses up no number.
    ++m_starts;
    m_listen = std::move(listener);
    m_dir = std::move(dir);
    m_wake = std::move(wake);
    m_name = name;
    {
        CLock lock(m_mutex);
        m_path = folder + '/' + name;
    }
    // Cleared before the thread exists, or Run could see the old leave and end at once.
    m_leaving = false;
    try
    {
        m_thread = std::thread(&CDeviceNodeServer::Run, this);
    }
    catch (const std::system_error& failure)
    {
        // No server thread exists, so this thread does the cleanup and removes the node just
        // published.
        LeaveNow();
        return failure.code().value();
    }
    return 0;
}

void CDeviceNodeServer::Leave()
{
    if (t_serving == this)
    {
        // No wake-up is needed: the server's own loops test the flag once the handler member
        // returns. The thread stays joinable until a later Start, Leave or the destructor joins
        // it.
        m_leaving = true;
        return;
    }
    if (!m_thread.joinable())
    {
        return;
    }
    m_leaving = true;
    const std::uint64_t one = 1;
    while (::write(m_wake.Get(), &one, sizeof one) < 0 && errno == EINTR)
    {
    }
    m_thread.join();
}

int CDeviceNodeServer::SendBulkIn(std::span<const std::uint8_t> data)
{
    if (data.size() > Node::kMaxBulkIn)
    {
        return EMSGSIZE;
    }
    const std::uint8_t header[Node::kBulkInHeaderSize] = {Node::kBulkIn};
    return SendToHolder(header, data);
}

int CDeviceNodeServer::SendEvent(std::span<const std::uint8_t, 16> record)
{
    const std::uint8_t header[1] = {Node::kEvent};
    return SendToHolder(header, record);
}

int CDeviceNodeServer::SendToHolder(std::span<const std::uint8_t> header,
                                    std::span<const std::uint8_t> body)
{
    // Held during the whole send, so that DropHolder cannot close the descriptor in mid-send and
    // datagrams from different threads go out one at a time. A slow host therefore delays other
    // senders too.
    CLock lock(m_mutex);
    if (!m_holder)
    {
        return ENOTCONN;
    }
    return SendDatagram(m_holder.Get(), header, body);
}

void CDeviceNodeServer::Run()
{
    t_serving = this;
    while (!m_leaving)
    {
        int holder;
        {
            CLock lock(m_mutex);
            holder = m_holder.Get();
        }
        pollfd watched[3] = {
            {m_wake.Get(), POLLIN, 0}, {m_listen.Get(), POLLIN, 0}, {holder, POLLIN, 0}};
        // Without a holder the third entry is left out.
        if (::poll(watched, holder >= 0 ? 3 : 2, -1) < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            break;
        }
        if (watched[0].revents)
        {
            continue; // woken to leave
        }
        // The holder first: a holder that has just hung up makes way for the newcomer.
        if (holder >= 0 && watched[2].revents)
        {
            ServeHolder();
        }
        // The flag is tested again because a handler member run by ServeHolder may have called
        // Leave.
        if (!m_leaving && watched[1].revents)
        {
            AcceptAll();
        }
    }
    LeaveNow();
    t_serving = nullptr;
}

void CDeviceNodeServer::ServeHolder()
{
    while (!m_leaving)
    {
        iovec part{m_buffer.data(), m_buffer.size()};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        // The socket keeps datagram boundaries, so one call yields one whole datagram.
        // MSG_DONTWAIT ends the loop when the queue is empty, and the next poll reports whatever
        // arrives later.
        const ssize_t size = ::recvmsg(OwnHolder(), &message, MSG_DONTWAIT);
        if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        {
            return;
        }
        // A hang-up, an error, or a datagram too large to be one of ours.
        if (size <= 0 || (message.msg_flags & MSG_TRUNC) ||
            !Node::Serve(
                m_handler,
                std::span<const std::uint8_t>(m_buffer.data(), static_cast<std::size_t>(size)),
                Taking(), [this](auto header, auto body) { return SendToHolder(header, body); }))
        {
            DropHolder();
            return;
        }
    }
}

Envelope::BulkOutTaking CDeviceNodeServer::Taking() const
{
    return Envelope::BulkOutTaking{m_bulkOutFailure, m_bulkOutWithheld};
}

void CDeviceNodeServer::AcceptAll()
{
    // The listener does not block, so this takes every waiting connection and returns when none is
    // left.
    for (;;)
    {
        CUniqueFd connection(::accept4(m_listen.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection)
        {
            if (errno == EINTR || errno == ECONNABORTED)
            {
                continue;
            }
            return;
        }
        SetSendTimeLimit(connection.Get());
        bool held;
        {
            CLock lock(m_mutex);
            held = static_cast<bool>(m_holder);
        }
        // A capability query that has just closed is at once followed by the open for data.
        if (held && HasHungUp(OwnHolder()))
        {
            DropHolder();
            held = false;
        }
        if (held)
        {
            // The refused connection closes at the end of this pass, after the host has been sent
            // the reason.
            SendDatagram(connection.Get(), Node::Hello(Node::kOpenHeld), {});
            continue;
        }
        {
            CLock lock(m_mutex);
            m_holder = std::move(connection);
        }
        // Called without the lock, because a handler member may itself send, and SendToHolder
        // takes the same mutex. It runs before the host is told that the open was granted.
        m_handler.OnOpen();
        if (SendToHolder(Node::Hello(Node::kOpenGranted), {}) != 0)
        {
            // The host went away or took no data; dropping it gives the handler the OnClose that
            // matches its OnOpen.
            DropHolder();
        }
    }
}

void CDeviceNodeServer::DropHolder()
{
    {
        CLock lock(m_mutex);
        if (!m_holder)
        {
            // With no holder there is no OnClose, so each holder is closed towards the handler
            // once, however often this is called.
            return;
        }
        m_holder.Reset();
    }
    // Outside the lock, as with OnOpen; a send from here answers ENOTCONN, since the holder is
    // already gone.
    m_handler.OnClose();
}

// Runs at the end of the server's thread, or in Start when that thread could not be created.
// Datagrams still queued are only confirmed, not handed to the handler. m_wake stays open, so that
// a Leave after a leave from a handler can still write to it.
void CDeviceNodeServer::LeaveNow()
{
    // The W datagrams not yet read were sent by the host, which waits for their w.
    while (OwnHolder() >= 0)
    {
        const ssize_t size = ::recv(OwnHolder(), m_buffer.data(), m_buffer.size(), MSG_DONTWAIT);
        if (size <= 0)
        {
            break;
        }
        Node::ConfirmBulkOut(
            std::span<const std::uint8_t>(m_buffer.data(), static_cast<std::size_t>(size)),
            Taking(), [this](auto header, auto body) { return SendToHolder(header, body); });
    }
    DropHolder();
    m_listen.Reset();
    ::unlinkat(m_dir.Get(), m_name.c_str(), 0);
    // Closed last, since the node is removed through this descriptor.
    m_dir.Reset();
}

} // namespace Platform::Linux
