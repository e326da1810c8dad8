#include "platform/linux/NodeConnection.h"

#include "platform/linux/CompletionSink.h"
#include "platform/linux/DeviceNode.h"
#include "platform/linux/DriverThread.h"
#include "platform/linux/GoneNodes.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace Platform::Linux
{

namespace
{

// Datagrams taken from one connection before the driver thread turns to the others.
constexpr int kReceiveBurst = 64;

int ConnectionLost(int error)
{
    return error == EPIPE || error == ECONNRESET || error == ENOTCONN ? ENODEV : error;
}

// Waits for the device's first datagram and answers what it grants.
int AwaitHello(int fd)
{
    const auto deadline = std::chrono::steady_clock::now() + Node::kAnswerTimeLimit;
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        const int count = ::poll(&ready, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (count < 0 && errno == EINTR)
        {
            continue;
        }
        if (count < 0)
        {
            return errno;
        }
        if (count == 0)
        {
            return ETIMEDOUT;
        }
        break;
    }
    std::uint8_t hello[Node::kHelloSize + 1];
    iovec part{hello, sizeof hello};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    const ssize_t size = ::recvmsg(fd, &message, MSG_DONTWAIT);
    if (size < 0)
    {
        return ConnectionLost(errno);
    }
    if (size == 0)
    {
        return ENODEV;
    }
    if (message.msg_flags & MSG_TRUNC)
    {
        return EPROTO;
    }
    return Node::HelloError(std::span<const std::uint8_t>(hello, static_cast<std::size_t>(size)));
}

} // namespace

int CNodeConnection::Open(const std::string& path, DeviceAccess access,
                          std::shared_ptr<CNodeConnection>& connection)
{
    connection.reset();
    const std::size_t slash = path.rfind('/');
    CUniqueFd dir;
    if (int error = Node::OpenCheckedDirectory(path.substr(0, slash), dir))
    {
        return error;
    }
    CUniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!socket)
    {
        return errno;
    }
    // Bounds the connect when the device's queue of new connections is full.
    const timeval limit{static_cast<time_t>(Node::kAnswerTimeLimit.count() / 1000), 0};
    ::setsockopt(socket.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const std::string name = path.substr(slash + 1);
    // Taken before connecting: a node that replaces this one since is never taken for it.
    struct stat node;
    if (::fstatat(dir.Get(), name.c_str(), &node, AT_SYMLINK_NOFOLLOW) != 0)
    {
        return errno;
    }
    sockaddr_un address;
    socklen_t length;
    Node::NodeAddress(dir.Get(), name, address, length);
    if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
    {
        switch (errno)
        {
        case EAGAIN:
            return ETIMEDOUT;
        case ECONNREFUSED:
            // A node left behind by a device that has gone.
            GoneNodes::Mark(path, node);
            return ENODEV;
        default:
            return errno;
        }
    }
    dir.Reset();
    if (int error = AwaitHello(socket.Get()))
    {
        return error;
    }
    if (::fcntl(socket.Get(), F_SETFL, O_NONBLOCK) != 0)
    {
        return errno;
    }
    std::shared_ptr<CDriverThread> driver;
    try
    {
        driver = CDriverThread::Acquire();
    }
    catch (const std::system_error& error)
    {
        return error.code().value();
    }
    auto opened = std::make_shared<CNodeConnection>(std::move(socket), access);
    opened->m_path = path;
    opened->m_node = node;
    {
        CLock lock(opened->mutex);
        opened->m_driver = std::move(driver);
        opened->m_id = opened->m_driver->Add(opened);
        opened->UpdateInterest();
        if (opened->failure)
        {
            return opened->failure;
        }
    }
    connection = std::move(opened);
    return 0;
}

CNodeConnection::CNodeConnection(CUniqueFd socket, DeviceAccess access)
    : CNodeHost(access), m_socket(std::move(socket))
{
}

int CNodeConnection::Send(std::span<const std::uint8_t> header, std::span<const std::uint8_t> body,
                          std::optional<std::uint32_t> writeTag)
{
    if (m_outgoing.empty())
    {
        iovec parts[2] = {{const_cast<std::uint8_t*>(header.data()), header.size()},
                          {const_cast<std::uint8_t*>(body.data()), body.size()}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = 2;
        if (::sendmsg(m_socket.Get(), &message, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
        {
            return 0;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK)
        {
            Fail(ConnectionLost(errno));
            return failure;
        }
    }
    // The socket is full: the driver thread sends it when the device has taken what came before.
    Outgoing later{std::vector<std::uint8_t>(header.begin(), header.end()), writeTag};
    later.datagram.insert(later.datagram.end(), body.begin(), body.end());
    m_outgoing.push_back(std::move(later));
    UpdateInterest();
    return 0;
}

void CNodeConnection::Flush()
{
    while (!m_outgoing.empty())
    {
        const std::vector<std::uint8_t>& datagram = m_outgoing.front().datagram;
        if (::send(m_socket.Get(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL) <
            0)
        {
            if (errno != EAGAIN && errno != EWOULDBLOCK)
            {
                Fail(ConnectionLost(errno));
            }
            break;
        }
        m_outgoing.pop_front();
    }
    UpdateInterest();
}

void CNodeConnection::UpdateInterest()
{
    if (closed || failure)
    {
        return;
    }
    // Always read, so that confirmations and answers get through whatever the device sends.
    const std::uint32_t wanted =
        EPOLLIN | (m_outgoing.empty() ? 0u : static_cast<std::uint32_t>(EPOLLOUT));
    if (wanted == m_watched)
    {
        return;
    }
    const int operation = m_watched == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    if (int error = m_driver->Watch(operation, m_socket.Get(), m_id, wanted))
    {
        Fail(error);
        return;
    }
    m_watched = wanted;
}

void CNodeConnection::OnReady(std::uint32_t ready, std::span<std::uint8_t> buffer)
{
    std::shared_ptr<CCompletionQueue::Shared> ended;
    {
        CLock lock(mutex);
        if (closed || failure)
        {
            return;
        }
        if (ready & EPOLLOUT)
        {
            Flush();
        }
        if (!failure && (ready & (EPOLLIN | EPOLLHUP | EPOLLERR)))
        {
            Receive(buffer);
        }
        ended = queue;
    }
    if (ended)
    {
        ended->Hand();
    }
}

void CNodeConnection::Receive(std::span<std::uint8_t> buffer)
{
    for (int i = 0; i < kReceiveBurst && !failure; ++i)
    {
        iovec part{buffer.data(), buffer.size()};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        const ssize_t size = ::recvmsg(m_socket.Get(), &message, MSG_DONTWAIT);
        if (size < 0)
        {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            {
                return;
            }
            Fail(ConnectionLost(errno));
            return;
        }
        if (size == 0)
        {
            Fail(ENODEV);
            return;
        }
        if (message.msg_flags & MSG_TRUNC)
        {
            Fail(EPROTO);
            return;
        }
        Dispatch(buffer.first(static_cast<std::size_t>(size)));
    }
}

void CNodeConnection::Withdraw(std::uint32_t writeTag)
{
    std::erase_if(m_outgoing,
                  [writeTag](const Outgoing& item) { return item.writeTag == writeTag; });
}

void CNodeConnection::OnFailed(int error)
{
    // The device ended the connection: it has gone, perhaps without removing its node.
    if (error == ENODEV)
    {
        GoneNodes::Mark(m_path, m_node);
    }
    m_outgoing.clear();
    if (m_watched != 0)
    {
        m_driver->Watch(EPOLL_CTL_DEL, m_socket.Get(), m_id, 0);
        m_watched = 0;
    }
    m_driver->Forget(m_id);
    m_socket.Reset();
}

void CNodeConnection::Close()
{
    // Dropping what may be the last reference joins the driver thread, which may itself be
    // waiting for the connection's lock: so it is dropped only once the lock is released.
    std::shared_ptr<CDriverThread> driver;
    {
        CLock lock(mutex);
        if (closed)
        {
            return;
        }
        CancelLocked(ECANCELED);
        if (!failure)
        {
            if (m_watched != 0)
            {
                m_driver->Watch(EPOLL_CTL_DEL, m_socket.Get(), m_id, 0);
                m_watched = 0;
            }
            m_driver->Forget(m_id);
            m_socket.Reset();
        }
        closed = true;
        m_outgoing.clear();
        DropReceived();
        events.Clear();
        queue.reset();
        driver = std::move(m_driver);
    }
}

} // namespace Platform::Linux
